/*
 * Checks the steps that turn lsof field output into sorted listening-port rows. parse_lsof_fields
 * groups text into processes, port_of_name reads a port from one socket name, and rows_of combines
 * the two into DevPort rows. The remaining tests cover the filter, the sort order and the JSON
 * form of such rows. All inputs are literals, so no lsof process runs.
 */
#include <corvel/app/ports.hpp>

#include <gtest/gtest.h>

namespace corvel::app::ports {
namespace {

// An empty command falls back to the name, so row(12, 3000, "*:3000") carries "node" in both
// fields.
DevPort row(std::uint32_t pid, std::uint16_t port, std::string address, std::string name = "node",
            std::string command = "") {
  return DevPort{pid, port, std::move(address), name, command.empty() ? name : command};
}

TEST(LsofFields, RecordsFollowTheirPidLines) {
  // Pid 12 keeps both equal names, since repeats are dropped later, in rows_of. For pid 7 the
  // later "c" line wins over the earlier one. The last record counts although no newline ends it.
  const std::string out =
      "p12\nfcwd\ncnode\nn*:3000\r\nn*:3000\n\n"
      "p12x\ncorphan\nnorphan:1\n"  // unreadable pid: its fields belong to nobody
      "p+7\ncfirst\ncvite\nn127.0.0.1:5173 (LISTEN)\n"
      "p4294967296\nnover:1\n"  // beyond 32 bits
      "p900\nn[::1]:8080";
  auto got = parse_lsof_fields(out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (LsofProcess{12, "node", {"*:3000", "*:3000"}}));
  EXPECT_EQ(got[1], (LsofProcess{7, "vite", {"127.0.0.1:5173 (LISTEN)"}}));
  EXPECT_EQ(got[2], (LsofProcess{900, "", {"[::1]:8080"}}));
  // Fields that come before any readable "p" line are dropped.
  EXPECT_TRUE(parse_lsof_fields("cnode\nn*:1\nf3\n").empty());
}

TEST(LsofFields, PortOfName) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"*:3000", 3000},
      {"127.0.0.1:5173", 5173},
      {"[::1]:8080", 8080},
      {"127.0.0.1:3000->127.0.0.1:50000", 3000},
      {"  *:+42 (LISTEN)  ", 42},
      {"*:65535", 65535},
      {"*:0", 0},
      {"8081", 8081},  // no colon: the whole text
      {"*:99999", std::nullopt},
      {"*:", std::nullopt},
      {"*:80 (LISTEN) (LISTEN)", std::nullopt},  // removed once only
      {"*:-1", std::nullopt},
      {"*:http", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, port] : cases) EXPECT_EQ(port_of_name(name), port) << name;
}

TEST(LsofFields, RowsKeepTheNameAndDropRepeats) {
  // Pid 12 has four names but gives two rows: the repeat merges, "*:bad" has no port, and the
  // connection name is kept because its address differs. Pid 13 shares an address with pid 12 and
  // still gets its own row.
  std::vector<LsofProcess> procs = {
      {12, "node", {"*:3000", "*:3000", "*:bad", "127.0.0.1:3000->127.0.0.1:50000"}},
      {13, "", {"*:3000"}},
  };
  auto rows = rows_of(procs);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], row(12, 3000, "*:3000"));
  EXPECT_EQ(rows[1], row(12, 3000, "127.0.0.1:3000->127.0.0.1:50000"));
  EXPECT_EQ(rows[2], (DevPort{13, 3000, "*:3000", "", ""}));
}

TEST(DevProcess, PatternsMatchNameOrCommandInAsciiLowerCase) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Python", "", true},
      {"nodemon", "", true},
      {"chair-server", "", true},
      {"sshd", "/usr/sbin/sshd -D", false},
      {"sh", "/bin/sh -c GO RUN main.go", true},
      {"x", "/srv/manage.py runserver", true},
      {"x", "/srv/manage_py", false},
      {"NÖDE", "", false},  // only A to Z are folded
      {"go", "gorun", false},
      {"postgres", "", false},
  };
  for (const auto& [name, command, dev] : cases) {
    EXPECT_EQ(is_dev_process(DevPort{1, 1, "*:1", name, command.empty() ? name : command}), dev) << name;
  }
}

TEST(DevProcess, OrderIsPortThenPidThenAddress) {
  // Addresses compare as text: a space sorts before "0", so "*:3000 " precedes "*:30000", and "*"
  // sorts before "[".
  std::vector<DevPort> rows = {row(900, 8080, "*:8080"),    row(900, 3000, "*:3000"), row(12, 3000, "*:3000"),
                               row(12, 3000, "[::1]:3000"), row(12, 3000, "*:30000"), row(12, 3000, "*:3000 ")};
  sort_rows(rows);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(std::to_string(r.port) + "/" + std::to_string(r.pid) + "/" + r.address);
  EXPECT_EQ(got, (std::vector<std::string>{"3000/12/*:3000", "3000/12/*:3000 ", "3000/12/*:30000", "3000/12/[::1]:3000",
                                           "3000/900/*:3000", "8080/900/*:8080"}));
}

TEST(DevProcess, JsonKeysInRowOrder) {
  // The dumped text is compared, so key order counts as well as the values.
  EXPECT_EQ(to_json(DevPort{7, 3000, "*:3000", "node", "node srv.js"}).dump(),
            R"({"pid":7,"port":3000,"address":"*:3000","processName":"node","command":"node srv.js"})");
}

}  // namespace
}  // namespace corvel::app::ports
