/*
 * Starts real programs through the direct and the Wine starter and checks their pipes,
 * environment, exit codes and process groups. A test describes a command, starts it, takes the
 * stream ends it needs and waits for the exit. Reading to the end of a pipe finishes only when no
 * process holds its write end, which the group test uses to see whether a grandchild survived.
 */
#include "platform/child_process.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

// Reads until the end of the pipe or an error. Both stop the loop, so an error shows up as missing
// text in the caller's comparison.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

ChildCommand shell(std::string script) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.arguments = {"-c", std::move(script)};
  return command;
}

TEST(ChildProcess, PipesCarryBothWaysAndTheExitCodeComesBack) {
  DirectStarter starter;
  auto started = starter.start(shell("read line; echo \"got $line\"; echo oops >&2; exit 7"));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto& child = *started.value();
  OwnedFd input = child.take_input();
  ASSERT_TRUE(write_all(input.get(), "hello\n").has_value());
  input.reset();
  OwnedFd output = child.take_output();
  OwnedFd error = child.take_error();
  // Standard output is read to its end before standard error. That works because the few bytes of
  // the error text fit in the pipe; a child writing more than a pipe holds would block there.
  EXPECT_EQ(read_all(output.get()), "got hello\n");
  EXPECT_EQ(read_all(error.get()), "oops\n");
  auto code = child.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code.value(), 7);
  // The query keeps answering after the child was reaped.
  auto again = child.try_exit();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), std::optional<int>(7));
}

TEST(ChildProcess, EnvironmentEditsSetAndRemove) {
  ::setenv("VELMORA_CHILD_TEST_REMOVED", "still here", 1);
  DirectStarter starter;
  // The defaults after :- tell a missing variable from a set one. The removed variable exists in
  // this process, so the word gone proves the removal and not a mere absence.
  ChildCommand command = shell("echo \"${VELMORA_CHILD_TEST_SET:-unset} ${VELMORA_CHILD_TEST_REMOVED:-gone}\"");
  command.set_environment("VELMORA_CHILD_TEST_SET", "one");
  command.remove_environment("VELMORA_CHILD_TEST_REMOVED");
  command.input = StreamSetup::null;
  auto started = starter.start(command);
  ASSERT_TRUE(started.has_value());
  OwnedFd output = started.value()->take_output();
  EXPECT_EQ(read_all(output.get()), "one gone\n");
  ::unsetenv("VELMORA_CHILD_TEST_REMOVED");
}

TEST(ChildProcess, TryExitDoesNotWaitAndTerminateEndsTheChild) {
  DirectStarter starter;
  // With exec the shell becomes the sleep itself, so the kill hits the very process that would
  // otherwise run for 30 s.
  auto started = starter.start(shell("exec sleep 30"));
  ASSERT_TRUE(started.has_value());
  auto& child = *started.value();
  auto running = child.try_exit();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running.value().has_value());
  ASSERT_TRUE(child.terminate().has_value());
  auto code = child.wait_exit();
  ASSERT_TRUE(code.has_value());
  // Death by signal is reported the way a shell does it, 128 plus the signal number: 137 for
  // SIGKILL.
  EXPECT_EQ(code.value(), 128 + 9);
  // Ending a child that has already been reaped counts as success.
  EXPECT_TRUE(child.terminate().has_value());
}

// A program that leaves a child of its own holding its output: only a kill
// of the whole group lets the reader see the end of that output.
TEST(ChildProcess, TerminateInItsOwnGroupEndsWhatTheChildStarted) {
  DirectStarter starter;
  // The echo comes after the background sleep was started, so once its line is read the grandchild
  // exists. The wait keeps the shell alive until the kill.
  ChildCommand command = shell("sleep 30 & echo started; wait");
  command.input = StreamSetup::null;
  command.own_process_group = true;
  auto started = starter.start(command);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto& child = *started.value();
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  OwnedFd output = child.take_output();
  char line[8] = {};
  // The word and its line feed are exactly 8 bytes, which leaves the pipe empty for the check at
  // the end.
  ASSERT_EQ(::read(output.get(), line, sizeof line), 8);
  ASSERT_TRUE(child.terminate().has_value());
  EXPECT_EQ(child.wait_exit().value(), 128 + 9);
  // The end of the pipe comes once the grandchild is gone too; a survivor would
  // hold it for its 30 s, so a generous limit still tells the two apart.
  pollfd ready{output.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20'000), 1);
  EXPECT_EQ(read_all(output.get()), "");
}

TEST(ChildProcess, WritingToAChildThatClosedItsInputFailsWithoutEndingUs) {
  DirectStarter starter;
  auto started = starter.start(shell("exec 0<&-; exit 0"));
  ASSERT_TRUE(started.has_value());
  auto& child = *started.value();
  // Waiting for the exit first makes sure that the pipe has no reader left; otherwise the write
  // could still succeed into its buffer. The write must then come back with an error, and the
  // signal that goes with a broken pipe must not kill the test.
  ASSERT_TRUE(child.wait_exit().has_value());
  OwnedFd input = child.take_input();
  auto written = write_all(input.get(), "line\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "Broken pipe");
}

// The Wine loader must not run with a randomised address space (the starter
// says why); the stand-in prints the personality its process got.
TEST(ChildProcess, WineStarterRunsTheLoaderWithoutAddressRandomisation_AsTheSameProcess) {
  const std::string stand_in = ::testing::TempDir() + "velmora-wine-stand-in.sh";
  {
    std::FILE* file = std::fopen(stand_in.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Prints the shell's process id, the personality and the arguments. The cat reads its own
    // personality, which it inherited from the shell.
    std::fputs("#!/bin/sh\necho \"$$ $(cat /proc/self/personality) $*\"\n", file);
    std::fclose(file);
    ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
  }
  WineSettings settings;
  settings.wine_command = stand_in;
  WineStarter starter(settings);
  ChildCommand command;
  command.program = "C:/helper.exe";
  command.arguments = {"--flag"};
  auto started = starter.start(command);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto& child = *started.value();
  // The temporary descriptor lives until the end of this statement, so it stays open for the whole
  // read.
  const std::string line = read_all(child.take_output().get());
  ASSERT_TRUE(child.wait_exit().has_value());
  unsigned pid = 0;
  unsigned personality = 0;
  char rest[64] = {};
  // Three fields: the id in decimal, the personality in hexadecimal and the rest of the line, cut
  // at 63 characters to leave room for the terminator.
  ASSERT_EQ(std::sscanf(line.c_str(), "%u %x %63[^\n]", &pid, &personality, rest), 3) << line;
  // The value of ADDR_NO_RANDOMIZE in the Linux personality flags.
  constexpr unsigned kAddrNoRandomize = 0x0040000;
  EXPECT_NE(personality & kAddrNoRandomize, 0u) << line;
  // A wrapper that forked would show another id here, and a later terminate would reach the
  // wrapper instead of the loader.
  EXPECT_EQ(static_cast<pid_t>(pid), child.pid()) << "setarch must exec in place";
  EXPECT_STREQ(rest, "C:/helper.exe --flag");
  std::remove(stand_in.c_str());
}

TEST(ChildProcess, MissingProgramIsAnError) {
  DirectStarter starter;
  ChildCommand command;
  command.program = "/nonexistent/travik.exe";
  EXPECT_FALSE(starter.start(command).has_value());
  EXPECT_FALSE(check_program_file(command.program).has_value());
  EXPECT_TRUE(check_program_file("/bin/sh").has_value());
}

}  // namespace
}  // namespace velmora::platform
