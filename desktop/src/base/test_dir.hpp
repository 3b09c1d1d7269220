// A scratch folder for one test, removed afterwards, and an environment variable
// set for one test and restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace desktop::testing {

class TempDir {
public:
    TempDir() {
        // mkdtemp fills in the trailing XXXXXX within tmpl's own buffer and creates the folder
        // with mode 0700, which is why a mutable string is passed.
        std::string tmpl = (std::filesystem::temp_directory_path() / "mf-h4-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    // `value` none unsets the variable for the test's duration.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied now, because the setenv below may invalidate the pointer getenv
        // returned; a variable that was unset is restored as unset.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads every byte to end of file; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits with setuid, setgid and sticky and drops the file type, e.g. a
    // 0700 folder gives 0700 rather than 040700; if stat fails, st stays zeroed and 0 is returned.
    return st.st_mode & 07777;
}

}  // namespace desktop::testing
