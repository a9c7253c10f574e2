// The demo client against a service that dies during its request: it reports the request as
// unanswered (exit code 1, a line on standard error), never as a success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/e2e_harness.h"
#include "testsupport/product_machine.h"

namespace fs = std::filesystem;
using svc_test::eventually;
using svc_test::Harness;
using tessaband::test::Product;
using tessaband::test::ProductMachine;

namespace {

TEST(TumbeDemoE2E, AServiceThatDiesDuringTheRequestIsNoSuccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Harness h;
  ProductMachine product{h};
  // tumbedemo is installed through the service; mtessdly is not, so its request waits in the service.
  product.stage(Product::tumbedemo);
  const std::string program = product.program(Product::tumbedemo).string();
  ASSERT_TRUE(h.createService());
  ASSERT_TRUE(h.startService({"tessaband_service_arg_launched_from_n"}));
  ASSERT_TRUE(h.connectDriver());
  ASSERT_TRUE(product.install(Product::tumbedemo).ok);

  const fs::path output = h.root() / "tumbedemo.out";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(program.c_str(), program.c_str(), "--execute", "/bin/true", "--await", "1", nullptr);
    ::_exit(127);
  }
  // Its registration request has reached the service and waits there for mtessdly.
  EXPECT_TRUE(eventually([&] { return h.serviceLog().find("to().plugin()=mtessdly") != std::string::npos; }));
  ::kill(h.servicePid(), SIGKILL);

  int status = 0;
  pid_t done = 0;
  eventually([&] { return (done = ::waitpid(child, &status, WNOHANG)) != 0; }, std::chrono::seconds(30));
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "tumbedemo did not end with the service";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Whichever comes first says it: the framework's end on the service's loss, or the request's
  // 5006 ("the service has ended") that every request in flight then gets.
  EXPECT_TRUE(text.find("the service ended before the requests were answered") != std::string::npos ||
              text.find("registration: error 5006") != std::string::npos)
      << text;
  EXPECT_EQ(text.find("registration: complete"), std::string::npos) << text;
}

}  // namespace
