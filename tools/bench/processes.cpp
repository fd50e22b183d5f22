#include "processes.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace bench {

namespace {

double cpuMs(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

Child start(const std::vector<std::string>& argv, const fs::path& dir, const std::vector<std::string>& env,
            bool quiet) {
    Child child;
    child.started = std::chrono::steady_clock::now();
    child.pid = ::fork();
    if (child.pid != 0) return child;
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (quiet) {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        null = std::freopen("/dev/null", "w", stderr);
        (void)null;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

Outcome finish(const Child& child) {
    Outcome o;
    if (child.pid < 0) return o;
    int status = 0;
    rusage usage{};
    if (::wait4(child.pid, &status, 0, &usage) != child.pid) return o;
    o.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - child.started).count();
    o.cpuMs = cpuMs(usage);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

bool tool(const fs::path& bin, const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv = {(bin / args[0]).string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return run(argv, dir, {}).status == 0;
}

double cpuSoFarMs(pid_t pid) {
    // Fields 14 and 15 of /proc/PID/stat, counted after the command name's closing parenthesis
    // (the name itself may hold blanks).
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t countIn(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace bench
