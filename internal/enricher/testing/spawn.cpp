/*
 * Merges the caller's environment with the overrides, turns fds into file actions and passes both
 * to posix_spawn with the arguments. The pointer arrays borrow their text from argv and
 * envStrings, which therefore have to stay unchanged until the call returns.
 */
#include "enricher/testing/spawn.h"

#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace enricher::testing {
namespace {

// The name part of "NAME=value", with the "=".
std::string nameOf(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry + "=" : entry.substr(0, eq + 1);
}

}  // namespace

pid_t Spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const std::vector<ChildFd>& fds) {
  std::vector<std::string> envStrings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The prefix compared includes the "=", so an override of PATH matches "PATH=/bin" but leaves
    // "PATHEXT=x" alone.
    for (const auto& mine : env) replaced = replaced || entry.rfind(nameOf(mine), 0) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());

  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these out in list order, so a later entry sees descriptors as the earlier
  // ones left them.
  for (const auto& fd : fds) {
    if (fd.from >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd.from, fd.child);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd.child, fd.path.c_str(),
                                       O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
  }
  pid_t pid = -1;
  // program is used as a path, with no search through PATH. Failure comes back as a nonzero return
  // value.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace enricher::testing
