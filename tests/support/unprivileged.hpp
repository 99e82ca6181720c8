#pragma once

#include <filesystem>
#include <functional>

namespace norv::test {

// Runs `body` as a user without root's rights, for the tests of files that
// their owner cannot read: root reads every file whatever its mode. As root,
// `body` runs in a forked child that was handed the folder `own` (made by the
// test as root) and then switched to the user "nobody"; its GoogleTest
// failures print as usual and fail the test through the child's exit status.
// As any other user, `body` runs here. Only for single-threaded tests: the
// child holds no thread but the one that forked it.
void as_unprivileged(const std::filesystem::path& own, const std::function<void()>& body);

}  // namespace norv::test
