// Environment changes for one test, undone when the guard goes out of scope.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct scoped_env {
    // Each variable's value before its first change here (present or not).
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved;

    scoped_env() = default;
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
    ~scoped_env() { restore(); }

    void set(const std::string &name, const std::string &value);   // setenv, overwrite
    void unset(const std::string &name);
    // "K=V" sets, "-K" unsets (as child_start takes them).
    void apply(const std::vector<std::string> &entries);
    void restore();
};
