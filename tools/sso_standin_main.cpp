// A local stand-in for the outside sign-on service, for trying the whole service on one machine:
// every device sign-in is granted at once for the test identity "alice".
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "fixtures/sso_standin.h"

int main(int argc, char** argv) {
  std::string port = "9530";
  if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
    port = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--port N]   (default port 9530)\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testsso::StandIn standin(port);
  std::printf("sign-on stand-in on %s; start the service with:\n\n", standin.Issuer().c_str());
  std::printf("  SSO_ISSUER=%s SSO_CLIENT_ID=%s SSO_JWT_SIGNING_KEY=%s \\\n", standin.Issuer().c_str(),
              testsso::StandIn::kClientID, testsso::StandIn::kSigningKey);
  std::printf("  SSO_ENCRYPTION_KEY=%s build/rezodazezo\n\n", common::HexLower(common::RandomBytes(24)).c_str());
  std::printf("every device sign-in is granted at once as \"alice\"; Ctrl-C stops it\n");
  std::fflush(stdout);
  // Commands on stdin, for browser tests that drive the service from outside:
  // "logout" sends a logout event to every open logout stream, "wait-streams N" answers once N are open.
  std::thread([&standin] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "logout") {
        standin.PushStream("event: logout\ndata: {\"reason\":\"signed_out\"}\n\n");
        std::printf("pushed\n");
      } else if (line.starts_with("wait-streams ")) {
        const int n = std::atoi(line.c_str() + 13);
        standin.WaitOpenStreams(n, std::chrono::seconds(20));
        std::printf("streams %d\n", standin.OpenStreams());
      }
      std::fflush(stdout);
    }
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
