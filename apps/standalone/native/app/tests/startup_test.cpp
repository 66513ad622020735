/*
 * Checks the thread that builds the context: its stack size and name, and how the process ends
 * when the builder throws.
 */
#include <corvel/shell/app.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

namespace corvel::shell {
namespace {

TEST(ContextThread, BuildsOnAThreadOfItsOwnWithAnEightMegabyteStack) {
  std::size_t stack = 0;
  std::string name;
  // Runs on the new thread and writes to the locals above, which are read only after the call has
  // returned.
  auto ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    Context c;
    c.identifier = "x.y";
    return c;
  });
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->identifier, "x.y");
  EXPECT_GE(stack, 8u * 1024u * 1024u);
  EXPECT_EQ(name, kContextThreadName);
}

TEST(ContextThreadDeathTest, APanicInsideEndsTheProcessWith101AndOneLine) {
  // The anchors make the panic line the whole of stderr.
  EXPECT_EXIT(build_context_on_thread([]() -> Context { throw std::runtime_error("bad pattern"); }),
              testing::ExitedWithCode(101), "^" + std::string(kContextPanicLine) + "\n$");
}

}  // namespace
}  // namespace corvel::shell
