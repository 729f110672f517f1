/*
 * Checks the shim's start-up inputs before any server runs: the form of the host URL, the bytes of
 * the secret file, the configuration built from both, and the capped file reader. The first three
 * tests are tables whose rows pair an input with the exact value or error it must give.
 * load_config takes its environment and file reader as functions, so its test uses a map and
 * made-up paths and touches neither the real environment nor the disk. The last test uses a real
 * folder, because directories, devices and FIFOs cannot be imitated that way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "tavrix/shim/config.hpp"
#include "tavrix/shim/platform.hpp"

namespace tavrix::shim {
namespace {

TEST(ShimHostUrl, AcceptsOnlyTheLoopbackFormWithADecimalPort) {
  struct Case {
    const char* text;
    std::optional<std::string> base;
    std::uint16_t port;
  };
  // The base URL keeps the port's digits as written and loses only one final slash, so 08080 stays
  // in the text while the number is 8080. Five digits are accepted with leading zeros (00001 is
  // 1), six are refused, and so are 0 and anything above 65535. The scheme is matched in lower
  // case only.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", 8080},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", 8080},
      {"http://127.0.0.1:08080", "http://127.0.0.1:08080", 8080},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:1", "http://127.0.0.1:1", 1},
      {"http://127.0.0.1:00001", "http://127.0.0.1:00001", 1},
      {"http://127.0.0.1:0", std::nullopt, 0},
      {"http://127.0.0.1:00000", std::nullopt, 0},
      {"http://127.0.0.1:65536", std::nullopt, 0},
      {"http://127.0.0.1:123456", std::nullopt, 0},
      {"http://127.0.0.1:", std::nullopt, 0},
      {"http://127.0.0.1:/", std::nullopt, 0},
      {"http://127.0.0.1:8080//", std::nullopt, 0},
      {"http://127.0.0.1:8080/v1", std::nullopt, 0},
      {"http://127.0.0.1:8080?x", std::nullopt, 0},
      {"http://127.0.0.1:+80", std::nullopt, 0},
      {"http://127.0.0.1: 80", std::nullopt, 0},
      {"http://127.0.0.1:80 ", std::nullopt, 0},
      {"HTTP://127.0.0.1:8080", std::nullopt, 0},
      {"https://127.0.0.1:8080", std::nullopt, 0},
      {"http://localhost:8080", std::nullopt, 0},
      {"http://[::1]:8080", std::nullopt, 0},
      {"http://127.0.0.2:8080", std::nullopt, 0},
      {"http://127.0.0.1", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto got = normalize_host_url(c.text);
    // This must be an ASSERT: a row that wrongly gives a value would otherwise go on to
    // dereference an empty c.base.
    ASSERT_EQ(got.has_value(), c.base.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->base_url, *c.base) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
}

TEST(ShimSecret, IsTrimmedAndRefusedWhenUnusableInAHeader) {
  const std::string hex(64, 'a');
  struct Case {
    std::string bytes;
    std::optional<std::string> secret;
  };
  // Only the ends are trimmed. A line break, NUL or invalid UTF-8 in the middle refuses the whole
  // secret, while inner spaces are kept. The NUL row passes its length of 5, since the string
  // would otherwise end at "ab", and the \xff literal is split so that the following c and d are
  // not read as more hex digits.
  const Case cases[] = {
      {hex, hex},
      {hex + "\r\n", hex},
      {" \t" + hex + "\n\n", hex},
      {"\u00a0" + hex + "\u2003", hex},  // Unicode white space counts too
      {"", std::nullopt},
      {" \r\n\t ", std::nullopt},
      {"ab\ncd", std::nullopt},
      {"ab\rcd", std::nullopt},
      {std::string("ab\0cd", 5), std::nullopt},
      {"ab\xff" "cd", std::nullopt},  // not UTF-8
      {"not-hex but kept", "not-hex but kept"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_from_file_bytes(c.bytes), c.secret) << c.bytes;
  }
}

TEST(ShimConfig, SecretIsCheckedFirstAndEachFailureHasItsCode) {
  using Env = std::map<std::string, std::string>;
  // Stands in for the disk. The good secret ends in a line break, so the comparison with 64 plain
  // characters below also proves that load_config trims.
  auto files = [](const std::string& path) -> std::optional<std::string> {
    if (path == "/good") return std::string(64, 'f') + "\n";
    if (path == "/blank") return std::string("  \n");
    return std::nullopt;
  };
  struct Case {
    Env env;
    std::optional<StartError> error;
  };
  // The row with a bad URL and no secret fixes the order: the secret's error wins. Missing, blank
  // and badly encoded values share the code of their setting.
  const Case cases[] = {
      {{{"TAVRIX_SECRET_FILE", "/good"}, {"TAVRIX_HOST_URL", "http://127.0.0.1:9/"}}, std::nullopt},
      {{}, StartError::secret_unavailable},
      {{{"TAVRIX_HOST_URL", "bad"}}, StartError::secret_unavailable},
      {{{"TAVRIX_SECRET_FILE", "/missing"}, {"TAVRIX_HOST_URL", "http://127.0.0.1:9"}}, StartError::secret_unavailable},
      {{{"TAVRIX_SECRET_FILE", "/blank"}, {"TAVRIX_HOST_URL", "http://127.0.0.1:9"}}, StartError::secret_unavailable},
      {{{"TAVRIX_SECRET_FILE", "/go\xffod"}, {"TAVRIX_HOST_URL", "http://127.0.0.1:9"}}, StartError::secret_unavailable},
      {{{"TAVRIX_SECRET_FILE", "/good"}}, StartError::host_url_invalid},
      {{{"TAVRIX_SECRET_FILE", "/good"}, {"TAVRIX_HOST_URL", "http://127.0.0.1:0"}}, StartError::host_url_invalid},
      {{{"TAVRIX_SECRET_FILE", "/good"}, {"TAVRIX_HOST_URL", "http://127.0.0.1:9\xff"}}, StartError::host_url_invalid},
  };
  for (const Case& c : cases) {
    // An unset name gives nullopt rather than an empty string, as the real environment would.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = load_config(env, files);
    ASSERT_EQ(got.ok(), !c.error.has_value());
    if (got) {
      EXPECT_EQ(got->secret, std::string(64, 'f'));
      EXPECT_EQ(got->base_url, "http://127.0.0.1:9");
      EXPECT_EQ(got->port, 9);
      EXPECT_EQ(got->call_timeout, std::chrono::seconds(30));
    } else {
      EXPECT_EQ(got.error(), *c.error);
    }
  }
  EXPECT_EQ(to_text(StartError::secret_unavailable), "secret_unavailable");
  EXPECT_EQ(to_text(StartError::host_url_invalid), "host_url_invalid");
}

class ShimSecretFile : public ::testing::Test {
 protected:
  // Process id and test name together keep parallel runs and other tests out of this folder.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrix-shim-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const char* name, const std::string& content) {
    auto p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ShimSecretFile, ReadsWholeSmallFilesAndRefusesEverythingElseWithoutHanging) {
  // The cap is inclusive: 16 bytes pass with a cap of 16 and 17 are refused, not cut short.
  // /dev/zero never ends, so the reader has to stop by itself once past the cap.
  EXPECT_EQ(read_file_capped(write("ok", "abc\n"), 16), "abc\n");
  EXPECT_EQ(read_file_capped(write("full", std::string(16, 'x')), 16), std::string(16, 'x'));
  EXPECT_EQ(read_file_capped(write("big", std::string(17, 'x')), 16), std::nullopt);
  EXPECT_EQ(read_file_capped((dir_ / "missing").string(), 16), std::nullopt);
  EXPECT_EQ(read_file_capped(dir_.string(), 16), std::nullopt);
  EXPECT_EQ(read_file_capped("", 16), std::nullopt);
  EXPECT_EQ(read_file_capped("/dev/zero", 4096), std::nullopt);
  // A FIFO nobody writes to must not block the start-up.
  auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto got = read_file_capped(fifo, 4096);
  // Refusing the FIFO and reading it as empty are both accepted; what matters is that the call
  // returned.
  EXPECT_TRUE(!got || got->empty());
}

}  // namespace
}  // namespace tavrix::shim
