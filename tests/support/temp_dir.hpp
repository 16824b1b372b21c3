#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes, and a reader and a writer for the files tests find or put there.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dornix::test {

class TempDir {
 public:
  // A random name, made only where no folder has it yet, and the owner's alone: what mkdtemp
  // does, which the Windows side lacks.
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "dornix-test-%08x", static_cast<unsigned>(random()));
      std::error_code error;
      if (!std::filesystem::create_directory(base / name, error)) {
        if (error) throw std::runtime_error("cannot make a temporary folder: " + error.message());
        continue;  // taken
      }
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      return;
    }
    throw std::runtime_error("no free temporary folder name");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, byte for byte ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes `bytes` as the whole file, making the folders above it.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace dornix::test
