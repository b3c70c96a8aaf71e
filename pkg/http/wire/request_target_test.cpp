/*
 * Checks IsValidRequestTarget against one table of targets, the accepted forms first and the
 * rejected ones after them.
 */
#include "pkg/http/wire/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::http {
namespace {

struct TargetCase {
  // An owning string can hold a NUL byte. The "/\0" row passes its length, 2, because a bare
  // literal would end at the NUL and be tested as the valid target "/".
  std::string target;
  bool valid;
};

TEST(IsValidRequestTarget, AcceptsTheFormsOfARequestUri) {
  const TargetCase cases[] = {
      {"/", true},
      {"", true},  // read as "/"
      {"*", true},
      {"/index.html", true},
      {"//", true},
      {"/?page=2", true},
      {"/#top", true},
      {"/a%20b/%C3%A9", true},
      {"/<b>", true},
      {"/a b", true},
      {"/?q=%zz", true},  // the query is not checked
      {"/?%", true},
      {"http://localhost/", true},
      {"http://localhost", true},
      {"http://user:pw@localhost:8080/x", true},
      {"http://[::1]:8080/", true},
      {"http://[fe80::1%25eth0]/", true},
      {"https://example.org:/", true},
      {"mailto:someone", true},
      {"/%zz", false},
      {"/%4", false},
      {"/%", false},
      {"/#%zz", false},  // a fragment is part of the checked text
      {std::string("/a\x01", 3), false},
      {std::string("/a\x7f", 3), false},
      {std::string("/?a\n", 4), false},  // control bytes fail in the query as well
      {std::string("/\0", 2), false},
      {"index.html", false},
      {"?page=2", false},
      {"1http://host/", false},
      {"ht tp://host/", false},
      {"http://ho st/", false},
      {"http://[::1/", false},
      {"http://host:80a/", false},
      {"http://ho%zzst/", false},
      {"http://host/%zz", false},
      {"**", false},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each row that fails. The quotes around
  // the printed target make an empty one or a stray space visible.
  for (const TargetCase& c : cases) {
    EXPECT_EQ(IsValidRequestTarget(c.target), c.valid) << '"' << c.target << '"';
  }
}

}  // namespace
}  // namespace kv::http
