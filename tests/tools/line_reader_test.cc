// The line reader of lm-invoke over a real pipe: lines across block edges, the cap, the last line
// without a newline, and a peer that writes a line in pieces.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/lm-invoke/line_reader.h"

namespace lm::tools {
namespace {

using Status = LineReader::Status;

// "status:line" for each line until the end.
std::vector<std::string> read_all(const std::vector<std::string>& writes, std::size_t cap,
                                  std::size_t block) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (const std::string& w : writes) {
      for (std::size_t done = 0; done < w.size();) {
        const ssize_t n = ::write(fds[1], w.data() + done, w.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], cap, block);
  std::vector<std::string> out;
  std::string line;
  for (Status s; (s = reader.next(line)) != Status::kEnd;) {
    const char* tag = s == Status::kLine ? "line" : s == Status::kTooLong ? "long" : "nomem";
    out.push_back(std::string(tag) + ":" + line);
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LineReader, LinesBlocksAndCap) {
  struct Case {
    std::string_view name;
    std::vector<std::string> writes;
    std::size_t cap;
    std::size_t block;
    std::vector<std::string> want;
  };
  const std::string big(100'000, 'x');
  const Case kCases[] = {
      {"lines in one block", {"a\nbc\n\nd\n"}, 100, 64, {"line:a", "line:bc", "line:", "line:d"}},
      {"last line without newline", {"a\nlast"}, 100, 64, {"line:a", "line:last"}},
      {"nothing", {}, 100, 64, {}},
      {"one newline", {"\n"}, 100, 64, {"line:"}},
      {"lines across tiny blocks", {"hello\nworld\n"}, 100, 3, {"line:hello", "line:world"}},
      {"a line written in pieces",
       {"hel", "lo\nwo", "rld\n"},
       100,
       64,
       {"line:hello", "line:world"}},
      {"exactly the cap", {"abcd\n"}, 4, 2, {"line:abcd"}},
      {"one past the cap, then a line", {"abcde\nok\n"}, 4, 2, {"long:", "line:ok"}},
      {"long line over many blocks", {big + "\nok"}, 1000, 4096, {"long:", "line:ok"}},
      {"long last line", {"ok\n" + big}, 1000, 4096, {"line:ok", "long:"}},
      {"a long line that fits", {big + "\n"}, big.size(), 4096, {"line:" + big}},
      {"carriage returns stay", {"a\r\n"}, 100, 64, {"line:a\r"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.writes, c.cap, c.block), c.want);
  }
}

TEST(LineReader, EndStaysTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ::close(fds[1]);
  LineReader reader(fds[0], 10);
  std::string line;
  EXPECT_EQ(reader.next(line), Status::kLine);
  EXPECT_EQ(line, "x");
  EXPECT_EQ(reader.next(line), Status::kEnd);
  EXPECT_EQ(reader.next(line), Status::kEnd);
  EXPECT_TRUE(line.empty());
  ::close(fds[0]);
}

} // namespace
} // namespace lm::tools
