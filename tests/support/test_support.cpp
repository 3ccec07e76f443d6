#include "support/test_support.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string make_temp_dir(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) abort();
    return std::string(buf.data());
}

run_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::string& extra_path) {
    run_result r{-1, "", ""};
    // Capture through files: no risk of a pipe deadlock on large outputs.
    std::string dir = make_temp_dir("lwrun");
    std::string out_path = dir + "/out", err_path = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (!extra_path.empty()) {
            const char* old = getenv("PATH");
            std::string p = extra_path + ":" + (old ? old : "");
            setenv("PATH", p.c_str(), 1);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return r;
}

run_result run_lumaweave(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& extra_path) {
    std::vector<std::string> argv{LUMAWEAVE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd, extra_path);
}

void write_script(const std::string& path, const std::string& content) {
    write_file(path, content);
    chmod(path.c_str(), 0755);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return (long)st.st_size;
}

std::string prepend_path(const std::string& dir) {
    const char* old = getenv("PATH");
    std::string prev = old ? old : "";
    std::string p = dir + ":" + prev;
    setenv("PATH", p.c_str(), 1);
    return prev;
}

void set_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

bool have_program(const std::string& name) {
    run_result r = run_program({"sh", "-c", "command -v \"$0\" >/dev/null", name});
    return r.status == 0;
}
