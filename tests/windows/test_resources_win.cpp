// dornix.exe's resources as the system itself reads them: the version block through the
// version API, the icon group, the icons and the manifest through the resource loader.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

// Looks in the folder of the running test program, so dornix.exe must sit beside the test binary.
fs::path shell_exe() { return dornix::platform::current_exe_path()->parent_path() / L"dornix.exe"; }

// SetUp copies the whole version block into block_, and the tests query that copy. VerQueryValueW
// hands back pointers into the buffer, so block_ must not be resized while one is in use.
class VersionBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    // A size of zero means the call failed. The fatal assertion then ends SetUp, and the test body
    // does not run.
    DWORD size = GetFileVersionInfoSizeW(shell_exe().c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block in " << shell_exe().string();
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(shell_exe().c_str(), 0, size, block_.data()));
  }
  // Builds a query path such as \StringFileInfo\000004b0\CompanyName. A missing table or key gives
  // nullopt, which lets the tests tell an absent string from an empty one.
  std::optional<std::wstring> string_value(const std::wstring& table, const std::wstring& key) {
    void* value = nullptr;
    UINT length = 0;
    std::wstring path = L"\\StringFileInfo\\" + table + L"\\" + key;
    if (!VerQueryValueW(block_.data(), path.c_str(), &value, &length) || value == nullptr) return std::nullopt;
    return std::wstring(static_cast<const wchar_t*>(value));
  }
  std::vector<std::uint8_t> block_;
};

TEST_F(VersionBlock, FixedPart) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The path of a single backslash selects the root of the block, the fixed part.
  ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwStrucVersion, 0x00010000u);
  // Each half packs two 16-bit numbers, high word first: 0x00000001 is 0.1 and 0x00170000 is 23.0,
  // together 0.1.23.0. A version bump must change these values and the strings in the next test.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00170000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00170000u);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, 0x40004u);
  EXPECT_EQ(fixed->dwFileType, 1u);
  EXPECT_EQ(fixed->dwFileSubtype, 0u);
  EXPECT_EQ(fixed->dwFileDateMS, 0u);
  EXPECT_EQ(fixed->dwFileDateLS, 0u);
}

TEST_F(VersionBlock, FiveStringsInOneLanguageNeutralTable) {
  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"CompanyName", L"Dornix"}, {L"FileDescription", L"Dornix"}, {L"FileVersion", L"0.1.23"},
      {L"ProductName", L"Dornix"}, {L"ProductVersion", L"0.1.23"},
  };
  for (auto [key, value] : strings) {
    // The table name is the language and the code page in hex: 0000 is neutral, 04b0 is 1200,
    // Unicode.
    auto found = string_value(L"000004b0", key);
    ASSERT_TRUE(found) << dornix::base::narrow(key);
    EXPECT_EQ(*found, value);
    // Under any other language and code page the strings are not found.
    EXPECT_FALSE(string_value(L"040904b0", key)) << dornix::base::narrow(key);
    EXPECT_FALSE(string_value(L"000004e4", key)) << dornix::base::narrow(key);
  }
  for (const wchar_t* absent :
       {L"LegalCopyright", L"InternalName", L"OriginalFilename", L"Comments", L"LegalTrademarks"}) {
    EXPECT_FALSE(string_value(L"000004b0", absent)) << dornix::base::narrow(absent);
  }

  WORD* translation = nullptr;
  UINT length = 0;
  // The translation pair tells readers which string table to open, so it must agree with the table
  // name 000004b0 used above.
  ASSERT_TRUE(
      VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, 4u);  // a single pair
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04B0);
}

class ResourceLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mapped as data, the program does not run and its imports are not resolved. The handle serves
    // for resource lookups only.
    module_ = LoadLibraryExW(shell_exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when module_ is still null.
    if (module_) FreeLibrary(module_);
  }
  // Returns a copy of the bytes, or an empty vector when the resource is not found, so callers
  // check the size before reading.
  std::vector<std::uint8_t> resource(LPCWSTR type, WORD id,
                                     WORD language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)) {
    HRSRC found = FindResourceExW(module_, type, MAKEINTRESOURCEW(id), language);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
    return {bytes, bytes + SizeofResource(module_, found)};
  }
  HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
// Packing to 2 keeps the entry at its stored 14 bytes (4 + 4 + 4 + 2). Default alignment would pad
// it to 16 and memcpy would read past each entry.
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(ResourceLoader, IconGroupOfSixPngImages) {
  auto group = resource(RT_GROUP_ICON, 32512);
  // A 6-byte header plus six 14-byte entries makes 90.
  ASSERT_EQ(group.size(), 90u);
  const WORD* head = reinterpret_cast<const WORD*>(group.data());
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[1], 1);
  ASSERT_EQ(head[2], 6);
  // Sizes in stored order. The width and height fields are single bytes, so 256 is written as 0.
  const int expected_sizes[] = {32, 16, 24, 48, 64, 0};
  for (int i = 0; i < 6; ++i) {
    GroupEntry e;
    std::memcpy(&e, group.data() + 6 + 14 * i, sizeof e);
    EXPECT_EQ(e.width, expected_sizes[i]);
    EXPECT_EQ(e.height, expected_sizes[i]);
    EXPECT_EQ(e.planes, 1);
    EXPECT_EQ(e.bits, 32);
    EXPECT_EQ(e.id, i + 1);
    // The entry's id names the separate RT_ICON resource that holds the image, and its byte count
    // must match that resource.
    auto image = resource(RT_ICON, e.id);
    ASSERT_EQ(image.size(), e.bytes);
    ASSERT_GE(image.size(), 8u);
    EXPECT_EQ(std::memcmp(image.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  }
  // The standard application-icon identifier finds the group.
  EXPECT_NE(FindResourceW(module_, IDI_APPLICATION, RT_GROUP_ICON), nullptr);
}

TEST_F(ResourceLoader, CommonControlsAndLongPathsManifest) {
  auto manifest = resource(RT_MANIFEST, 1);
  // The length is exact, so any edit to the manifest, even to its spacing, changes this number.
  ASSERT_EQ(manifest.size(), 558u);
  std::string text(manifest.begin(), manifest.end());
  EXPECT_EQ(text.front(), ' ');
  EXPECT_EQ(text.back(), ' ');
  // An XML declaration is allowed only at the very start of a document, and this text starts with
  // a space.
  EXPECT_EQ(text.find("<?xml"), std::string::npos);
  EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\"  version=\"6.0.0.0\""), std::string::npos);
  EXPECT_EQ(text.find("trustInfo"), std::string::npos);
  // Without it the system holds every path the shell builds or reads to MAX_PATH.
  EXPECT_NE(text.find("<windowsSettings  xmlns:ws2=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">  "
                      "<ws2:longPathAware>true</ws2:longPathAware>  </windowsSettings>"),
            std::string::npos)
      << text;
}

// The system's loader reads the manifest and finds long paths declared: it parses, and the
// setting sits in the namespace that the system looks it up in.
TEST(Manifest, TheLoaderSeesLongPathAwareness) {
  const std::wstring exe = shell_exe().native();
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = exe.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  // Failure is reported as INVALID_HANDLE_VALUE, not null.
  HANDLE context = CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the loader refused the manifest: " << GetLastError();
  wchar_t value[16] = {};
  SIZE_T written = 0;
  const BOOL found = QueryActCtxSettingsW(0, context, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                          L"longPathAware", value, std::size(value), &written);
  // Saved before ReleaseActCtx, which could overwrite it. Releasing ahead of the assertion frees
  // the context even when the test fails.
  const DWORD error = GetLastError();
  ReleaseActCtx(context);
  ASSERT_TRUE(found) << error;
  EXPECT_STREQ(value, L"true");
}

TEST_F(ResourceLoader, NothingElseIsStored) {
  std::vector<std::wstring> types;
  EnumResourceTypesW(
      module_,
      [](HMODULE, LPWSTR type, LONG_PTR data) -> BOOL {
        // A numeric type arrives as an integer inside the pointer and must not be read as text.
        // Turning it into decimal lets one list hold numbered and named types.
        reinterpret_cast<std::vector<std::wstring>*>(data)->push_back(
            IS_INTRESOURCE(type) ? std::to_wstring(reinterpret_cast<ULONG_PTR>(type)) : std::wstring(type));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&types));
  // These are icon, icon group, version and manifest. The comparison covers order too, and one
  // extra type fails it.
  EXPECT_EQ(types, (std::vector<std::wstring>{L"3", L"14", L"16", L"24"}));
}

}  // namespace
