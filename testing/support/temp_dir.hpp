#pragma once
// A scratch directory for one test, removed with everything inside. It is made
// below `base`, or by default below $TMPDIR (/tmp when that is unset or empty);
// tmpdir_setting_t gives TMPDIR another value for one scope.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

class temp_dir_t {
public:
    explicit temp_dir_t(const char* base = nullptr)
    {
        if (!base) {
            base = std::getenv("TMPDIR");
            if (!base || !*base)
                base = "/tmp";
        }
        std::string pattern = std::string(base) + "/zv-test-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~temp_dir_t()
    {
        if (path_.empty())
            return;
        std::error_code ec;
        // Give back write permission the tests took away, then remove.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink())
                ::chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets or clears TMPDIR for one scope and puts the previous value back.
class tmpdir_setting_t {
public:
    explicit tmpdir_setting_t(const std::optional<std::string>& value)
    {
        if (const char* old = std::getenv("TMPDIR"))
            old_ = old;
        if (value)
            ::setenv("TMPDIR", value->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~tmpdir_setting_t()
    {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    tmpdir_setting_t(const tmpdir_setting_t&) = delete;
    tmpdir_setting_t& operator=(const tmpdir_setting_t&) = delete;

private:
    std::optional<std::string> old_;
};

inline void put_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string get_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command; its exit status.
inline int run(const std::string& command) { return std::system(command.c_str()); }
