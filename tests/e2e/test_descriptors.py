"""A process that runs out of file descriptors: more clients than it has descriptors, each kept
alive after its answer. The server must close the connections idle longest to take the new ones,
answer every client, and serve a newcomer at once.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvtest  # noqa: E402

GET = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


class DescriptorExhaustion(unittest.TestCase):
    LIMIT = 64

    def test_running_out_of_descriptors_closes_the_longest_idle_to_serve_every_client(self):
        server = kvtest.Server(nofile=self.LIMIT)
        clients = []
        try:
            self.assertEqual(kvtest.normalise_date(kvtest.exchange(
                server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")),
                kvtest.index_response(close=True))
            time.sleep(0.2)
            free = self.LIMIT - server.open_fds()
            self.assertGreater(free, 0, "the server uses all %d descriptors at rest" % self.LIMIT)
            # More clients than descriptors are left; each stays connected after its answer.
            # Budgets, not waits: all answer at once in the release build, a ThreadSanitizer
            # build among other tests takes longer; the time is printed.
            started = time.monotonic()
            for _ in range(free + 20):
                c = kvtest.Client(server.port, timeout=5)
                c.send(GET)
                clients.append(c)
            answers = kvtest.first_answers(clients, 45)
            print("descriptor limit %d: %d free at rest, %d clients answered within %.1f s"
                  % (self.LIMIT, free, sum(1 for a in answers if a is not None),
                     time.monotonic() - started), file=sys.stderr)
            self.assertEqual([a.normalised if a else None for a in answers],
                             [kvtest.index_response()] * len(clients),
                             "clients beyond the descriptors left")
            self.assertTrue(server.alive(), "the server ended when its descriptors ran out")
            # Room was made by closing connections idle longest. Across reactors the order is
            # that of each one's oldest, and a reactor may take a queued client with its reserve
            # instead while a peer is still closing one, so only the earliest few are sure to go.
            earliest = [c.closed_by_server(wait=10) for c in clients[:3]]
            self.assertTrue(any(earliest), "none of the three connections idle longest was closed")
            with server.connect() as c:
                for _ in range(20):
                    c.send(GET)
                    self.assertEqual(c.read_response().normalised, kvtest.index_response())
            self.assertTrue(server.alive())
        finally:
            for c in clients:
                c.close()
            alive = server.alive()
            server.stop()
            if not alive:
                # A failed wait above is then only the symptom: show why the server ended.
                print("the server ended: %s" % (server.sanitizer_report() or server.out[-4000:]),
                      file=sys.stderr)
        self.assertTrue(alive, "the server died: %r" % server.log[-4000:])
        self.assertEqual(server.sanitizer_report(), "")
        self.assertIn('msg="connections reclaimed"', server.out)


if __name__ == "__main__":
    unittest.main()
