/*
 * Runs a test body without root's rights: directly for an ordinary user, otherwise in a forked
 * child that drops to another user first. The child reports through its exit status: 0 passed, 1
 * failed checks, 2 no switch.
 */
#include "unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace norv::test {

namespace {
constexpr uid_t NOBODY = 65534;
}

void as_unprivileged(const std::filesystem::path& own, const std::function<void()>& body) {
  if (geteuid() != 0) {
    body();
    return;
  }
  ASSERT_EQ(chown(own.c_str(), NOBODY, NOBODY), 0) << own;
  std::fflush(nullptr);  // nothing buffered is printed twice
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The groups go first, because after setuid the process no longer has the right to change
    // them.
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0 || geteuid() == 0) _exit(2);
    body();
    // _exit skips the usual flushing, so the child's failure messages are written out here.
    std::fflush(nullptr);
    // Leaves at once, so the child does not go on with the remaining tests or run the parent's
    // exit handlers.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exit status exists only after a normal exit, so a death by signal is ruled out before the
  // status is read.
  ASSERT_TRUE(WIFEXITED(status)) << "the child as nobody ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not switch to nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks above failed in the child as nobody";
}

}  // namespace norv::test
