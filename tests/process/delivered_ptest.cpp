// The delivered programs as they leave the build: stripped of their symbols,
// with a link to the separate file that keeps them, and small (read from the
// files' section tables, as a debugger or a packer would see them); each
// carries the build's one version.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "ProcessUtil.h"
#include "TandrelVersion.h"

namespace {

// Section names of a PE file; names longer than eight characters stand in
// the string table after the symbols ("/offset").
bool SectionNames(const std::string& file, std::vector<std::string>& names) {
    names.clear();
    // The DOS header is 0x40 bytes long, and its last four, from 0x3C, hold the offset of the PE
    // signature; a shorter file would put the next read past its end.
    if (file.size() < 0x40 || file.compare(0, 2, "MZ") != 0) return false;
    uint32_t pe = 0;
    std::memcpy(&pe, &file[0x3C], 4);
    // The 24 bytes are the signature (4) and the file header (20) copied below. The length 4 is
    // given because a string built from the literal alone would stop at the first NUL and hold
    // just "PE".
    if (pe + 24 > file.size() || file.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
    IMAGE_FILE_HEADER header;
    std::memcpy(&header, &file[pe + 4], sizeof header);
    const size_t table = pe + 24 + header.SizeOfOptionalHeader;
    // A symbol record takes 18 bytes. With the symbols at 4096 and 10 of them, the strings start
    // at 4276, and a section named "/4" has its name at 4280.
    const size_t strings = header.PointerToSymbolTable + static_cast<size_t>(header.NumberOfSymbols) * 18;
    for (WORD i = 0; i < header.NumberOfSections; ++i) {
        const size_t at = table + i * sizeof(IMAGE_SECTION_HEADER);
        if (at + sizeof(IMAGE_SECTION_HEADER) > file.size()) return false;
        IMAGE_SECTION_HEADER section;
        std::memcpy(&section, &file[at], sizeof section);
        // A name of exactly eight characters has no terminating NUL in the header, hence the
        // bounded length.
        std::string name(reinterpret_cast<const char*>(section.Name), strnlen(reinterpret_cast<const char*>(section.Name), 8));
        if (!name.empty() && name[0] == '/' && header.PointerToSymbolTable != 0) {
            const size_t offset = strings + std::strtoul(name.c_str() + 1, nullptr, 10);
            if (offset >= file.size()) return false;
            name = file.c_str() + offset;
        }
        names.push_back(name);
    }
    return true;
}

// The match is anchored at the start of a name: ".debug" finds ".debug_info" but not
// ".gnu_debuglink".
bool HasSection(const std::vector<std::string>& names, const std::string& prefix) {
    for (const std::string& n : names)
        if (n.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

}  // namespace

TEST(DeliveredPrograms, StrippedWithTheirSymbolsApart) {
    for (const wchar_t* program : {L"Tandrel.exe", L"Tandrelsvc.exe", L"Tandrelctl.exe"}) {
        SCOPED_TRACE(std::string(program, program + wcslen(program)));
        const std::string exe = testutil::ReadBytes(testutil::BinDir() + program);
        std::vector<std::string> names;
        ASSERT_TRUE(SectionNames(exe, names));
        // This also shows that names were really read, so that the missing ".debug" below means
        // something.
        EXPECT_TRUE(HasSection(names, ".text"));
        EXPECT_FALSE(HasSection(names, ".debug")) << "debug sections left in the program";
        EXPECT_TRUE(HasSection(names, ".gnu_debuglink"));
        EXPECT_LT(exe.size(), 500u * 1024u);

        const std::string symbols = testutil::ReadBytes(testutil::BinDir() + L".debug\\" + program + L".debug");
        // The call clears names first, so the program's own sections cannot satisfy the check
        // below.
        ASSERT_TRUE(SectionNames(symbols, names)) << "no symbol file beside the program";
        EXPECT_TRUE(HasSection(names, ".debug_info"));
    }
}

TEST(DeliveredPrograms, CarryTheVersionOfTheBuild) {
    // Packed as in the version resource, two 16-bit fields to a DWORD: 2.5.7 gives high 0x00020005
    // and low 0x00070000, the fourth field being zero.
    const DWORD high = (TANDREL_VERSION_MAJOR << 16) | TANDREL_VERSION_MINOR;
    const DWORD low = TANDREL_VERSION_PATCH << 16;
    for (const wchar_t* program : {L"Tandrel.exe", L"Tandrelsvc.exe", L"Tandrelctl.exe"}) {
        SCOPED_TRACE(std::string(program, program + wcslen(program)));
        testutil::VersionResource version;
        ASSERT_TRUE(testutil::ReadVersionResource(testutil::BinDir() + program, version));
        EXPECT_EQ(version.fileMS, high);
        EXPECT_EQ(version.fileLS, low);
        EXPECT_EQ(version.productMS, high);
        EXPECT_EQ(version.productLS, low);
        EXPECT_EQ(version.fileVersion, TEXT(TANDREL_VERSION_TEXT));
        EXPECT_EQ(version.productVersion, TEXT(TANDREL_VERSION_TEXT));
    }
}
