// The benchmarks' server process, started and stopped by the benchmark that
// uses it. Its certificate is issued by the CA that the steering trusts, so
// the library's transfers (and the baselines', which pass through the same
// steering) verify it as they would the service's.
#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>

#include <string>

namespace ferncove_bench {

using ferncove_support::temp_dir;

class bench_server {
  public:
    // Starts the server and steers this process's transfers to it.
    bench_server();
    ~bench_server();
    bench_server(const bench_server &) = delete;
    bench_server &operator=(const bench_server &) = delete;

    int port() const { return port_; }
    // The CA certificate in a file, for programs outside this process.
    const std::string &ca_file() const { return ca_file_; }
    // "ferncove.net:443:127.0.0.1:PORT", for curl's --connect-to.
    std::string route() const;

  private:
    temp_dir dir_{"ferncove-bench"};
    std::string ca_file_;
    pid_t pid_ = -1;
    int control_fd_ = -1; // the server's standard input: closing it stops the server
    int port_ = 0;
};

// The directory of the running executable, where the server binary sits.
std::string executable_dir();

} // namespace ferncove_bench
