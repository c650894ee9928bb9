// The credential store against the real Secret Service of the test session (gnome-keyring).
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/linux/secret_credential_store.h"

#if defined(__SANITIZE_ADDRESS__)
#define LM_TEST_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LM_TEST_SANITIZED_HEAP 1
#endif
#endif
#ifndef LM_TEST_SANITIZED_HEAP
#define LM_TEST_SANITIZED_HEAP 0
#endif
#if LM_TEST_SANITIZED_HEAP
// The sanitizer runtime's count of live heap bytes (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lm::platform {
namespace {

class SecretStore : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus (run under scripts/with-test-services.sh)";
    }
    service_ = "org.loamstead.test." + std::to_string(getpid()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    other_service_ = service_ + ".other";
  }
  void TearDown() override {
    for (const auto& s : {service_, other_service_}) {
      for (const char* account : {"a", "b"}) (void)store_.erase(s, account);
    }
  }

  std::string get_text(const std::string& service, const char* account) {
    auto got = store_.get(service, account);
    EXPECT_TRUE(got) << got.error().message;
    if (!got || !*got) return "<absent>";
    return std::string((*got)->view());
  }

  SecretCredentialStore store_;
  std::string service_;
  std::string other_service_;
};

TEST_F(SecretStore, StoresReplacesAndErases) {
  EXPECT_EQ(get_text(service_, "a"), "<absent>");
  ASSERT_TRUE(store_.put(service_, "a", "first"));
  EXPECT_EQ(get_text(service_, "a"), "first");
  ASSERT_TRUE(store_.put(service_, "a", "second"));
  EXPECT_EQ(get_text(service_, "a"), "second");
  // Replacing left one item: erasing it leaves nothing behind.
  auto erased = store_.erase(service_, "a");
  ASSERT_TRUE(erased);
  EXPECT_TRUE(*erased);
  EXPECT_EQ(get_text(service_, "a"), "<absent>");
  auto again = store_.erase(service_, "a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(SecretStore, EntriesAreKeyedByServiceAndAccount) {
  ASSERT_TRUE(store_.put(service_, "a", "1"));
  ASSERT_TRUE(store_.put(service_, "b", "2"));
  ASSERT_TRUE(store_.put(other_service_, "a", "3"));
  EXPECT_EQ(get_text(service_, "a"), "1");
  EXPECT_EQ(get_text(service_, "b"), "2");
  EXPECT_EQ(get_text(other_service_, "a"), "3");
  EXPECT_EQ(get_text(other_service_, "b"), "<absent>");
}

TEST_F(SecretStore, ValuesKeepEveryByte) {
  std::string long_value(5000, 'x');
  for (std::size_t i = 0; i < long_value.size(); ++i)
    long_value[i] = static_cast<char>('A' + i % 26);
  for (const std::string& value :
       {std::string("ü€ – \"quoted\" \\ \n"), long_value, std::string()}) {
    ASSERT_TRUE(store_.put(service_, "a", value));
    EXPECT_EQ(get_text(service_, "a"), value);
  }
}

// lm-invoke never runs the process's default main context, so whatever a call leaves there (the
// tasks that undo a bus object's signal subscriptions, and what they hold) stays for good: some
// kilobytes per lookup. The calls may leave nothing there, whichever way they end.
TEST_F(SecretStore, CallsLeaveNothingOnTheDefaultMainContext) {
  GMainContext* main_context = g_main_context_default();
  for (int i = 0; i < 10000 && g_main_context_iteration(main_context, FALSE); ++i) {
  }
  ASSERT_FALSE(g_main_context_pending(main_context));
  for (int round = 0; round < 3; ++round) {
    store_.prepare(); // the opening ahead as well
    ASSERT_TRUE(store_.put(service_, "a", "value"));
    EXPECT_EQ(get_text(service_, "a"), "value");
    EXPECT_EQ(get_text(service_, "b"), "<absent>");
    auto erased = store_.erase(service_, "a");
    ASSERT_TRUE(erased);
    EXPECT_TRUE(*erased);
    EXPECT_FALSE(g_main_context_pending(main_context)) << "after round " << round;
  }
}

// The bytes the program's live allocations hold. The sanitizers' allocator keeps its own count;
// glibc's figures stay at zero under it.
std::size_t heap_in_use() {
#if LM_TEST_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A long-lived process looks up its keys again and again: the lookups may not keep memory. (The
// search by libsecret's own calls kept each reply, some 200 bytes a lookup.) What the heap holds
// after a first round of lookups stays about as it was, however many follow.
TEST_F(SecretStore, LookupsKeepNoMemory) {
  ASSERT_TRUE(store_.put(service_, "a", "value"));
  const auto lookups = [&](int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(get_text(service_, "a"), "value");
      EXPECT_EQ(get_text(service_, "b"), "<absent>");
    }
  };
  lookups(50);
  constexpr int kLookups = 600;
  const std::size_t before = heap_in_use();
  lookups(kLookups / 2);
  const std::size_t after = heap_in_use();
  const double kept = after > before ? static_cast<double>(after - before) / kLookups : 0.0;
  std::fprintf(stderr, "bytes kept per lookup: %.1f\n", kept);
  EXPECT_LT(kept, 48.0) << "bytes kept per lookup";
}

} // namespace
} // namespace lm::platform
