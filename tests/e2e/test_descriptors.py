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

    @staticmethod
    def connect_and_ask(server, count):
        clients = []
        for _ in range(count):
            clients.append(kvtest.Client(server.port, timeout=5))
            clients[-1].send(GET)
        return clients

    @staticmethod
    def answers(clients):
        return [a.normalised if a else None for a in kvtest.first_answers(clients, 45)]

    def test_running_out_of_descriptors_closes_the_longest_idle_to_serve_every_client(self):
        server = kvtest.Server(nofile=self.LIMIT)
        older = newer = []
        try:
            self.assertEqual(kvtest.normalise_date(kvtest.exchange(
                server.port, b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")),
                kvtest.index_response(close=True))
            time.sleep(0.2)
            free = self.LIMIT - server.open_fds()
            self.assertGreater(free, 0, "the server uses all %d descriptors at rest" % self.LIMIT)
            # More clients than descriptors are left, each staying connected after its answer:
            # first as many as there are free descriptors, then, once those are idle, 20 more.
            # Budgets, not waits: all answer at once in the release build, a ThreadSanitizer
            # build among other tests takes longer; the time is printed.
            started = time.monotonic()
            older = self.connect_and_ask(server, free)
            self.assertEqual(self.answers(older), [kvtest.index_response()] * free)
            time.sleep(0.5)
            newer = self.connect_and_ask(server, 20)
            answers = self.answers(newer)
            print("descriptor limit %d: %d free at rest, then 20 more clients, answered within %.1f s"
                  % (self.LIMIT, free, time.monotonic() - started), file=sys.stderr)
            self.assertEqual(answers, [kvtest.index_response()] * 20, "clients beyond the descriptors left")
            self.assertTrue(server.alive(), "the server ended when its descriptors ran out")
            # Room was made by closing connections idle longest: older ones, most of one for each
            # newcomer (the server's reserve, and what it held at rest but let go, such as the
            # first exchange's lingering connection, cover the rest). Across reactors the order
            # is that of each one's oldest as last published, and a reactor asked by two peers at
            # once still closes only what is oldest across all: a figure read just before it
            # changed may cost one newcomer, not more.
            closed = [c.closed_by_server(wait=0.2) for c in older]
            deadline = time.monotonic() + 10
            while sum(closed) < 10 and time.monotonic() < deadline:
                closed = [was or c.closed_by_server(wait=0.05) for was, c in zip(closed, older)]
            # The newer ones are counted whole below, so the older ones are too: a last look at
            # those not seen closed yet.
            closed = [was or c.closed_by_server(wait=0.05) for was, c in zip(closed, older)]
            newer_closed = sum(not c.still_open() for c in newer)
            print("closed to make room: %d of %d older, %d of %d newer"
                  % (sum(closed), len(older), newer_closed, len(newer)), file=sys.stderr)
            self.assertGreaterEqual(sum(closed), 10, "older idle connections closed to make room")
            self.assertLessEqual(newer_closed, 1, "newcomers closed while older ones idled")
            with server.connect() as c:
                for _ in range(20):
                    c.send(GET)
                    self.assertEqual(c.read_response().normalised, kvtest.index_response())
            self.assertTrue(server.alive())
        finally:
            for c in older + newer:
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
