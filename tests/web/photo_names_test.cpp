/*
 * Checks which strings pass as a folder name and what extension a photo's name has or is stored
 * with. A folder name gets a plain yes or no, so one that a system would alter is refused. An
 * extension is instead trimmed to what would remain on disk, replaced by .jpg if nothing remains,
 * and refused with an empty optional if it holds a forbidden character or makes the name too long.
 * Lengths count bytes, not characters.
 */
#include "web/photo_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/text.hpp"

namespace mirrovane {
namespace {

const std::string U_UMLAUT = "\xC3\xBC";  // two bytes in UTF-8

// Slash and backslash both end a component, so the dot in album.d does not count for the photo
// inside it. Dots at the start of a component begin no extension: "...jpg" gives nothing, while
// "..a.b" gives ".b".
TEST(FileExtension, TakesTheLastDotOfTheLastComponent) {
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"IMG_0042.JPG", ".JPG"}, {"scan.tar.gz", ".gz"},  {"ends.", "."},        {".profile", ""},
        {"...jpg", ""},           {"noext", ""},           {"album.d\\photo", ""}, {"a/b.c/d.png", ".png"},
        {"C:\\x\\y.heic", ".heic"}, {"..a.b", ".b"},        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_extension(c.name), c.extension);
    }
}

TEST(NameRules, RefuseWhatWouldLeaveOrBreakTheFolder) {
    // The literal is split before the d, a hex digit that would otherwise be read as part of the
    // \xBC escape.
    for (const char* good : {"Site 4", "Baustelle S\xC3\xBC" "d", "..x", "a.b", "Kamera-3 \xE2\x9C\x93"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(is_portable_folder_name(good));
    }
    for (const char* bad : {"a/b", "a\\b", "C:", "a\nb", "a\rb", "tab\there", "del\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_portable_folder_name(bad));
    }
    // The length keeps the NUL and what follows. Without it the string would be "nul", which is
    // refused as a device name, and the NUL would go untested.
    EXPECT_FALSE(is_portable_folder_name(std::string("nul\0byte", 8)));
    EXPECT_EQ(stored_extension(".jpg", 19), ".jpg");
    EXPECT_EQ(stored_extension(".jpg:hidden", 19), std::nullopt);
    EXPECT_EQ(stored_extension(".j\npg", 19), std::nullopt);
}

// A device is recognised by what stands before the first dot, less trailing spaces, so "nul .txt"
// is refused and "x.con" is not. COM and LPT need exactly one digit, and superscript one to three
// count as digits. At the length limit, 253 letters and the two-byte umlaut make 255 bytes and
// pass.
TEST(PhotoNames, FolderNamesThatWindowsOrLinuxWouldChangeOrRefuseAreRefused) {
    const struct {
        std::string name;
        bool portable;
    } cases[] = {
        {"Site 4", true},
        {"Baustelle S" + U_UMLAUT + "d", true},
        {"Kamera-3 \xE2\x9C\x93", true},
        {"..x", true},
        {".hidden", true},
        {"a.b", true},
        {"x.con", true},
        {"CONSOLE", true},
        {"CON1", true},
        {"COM10", true},
        {"LPT", true},
        {"COM\xE2\x81\xB4", true},  // superscript four is no port number
        {"2026-12-16_CON", true},
        {std::string(255, 'a'), true},
        {std::string(253, 'a') + U_UMLAUT, true},
        {"2026-12-16_" + std::string(244, 'a'), true},
        // Windows drops trailing dots and spaces, so these would open another folder.
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {"Site.", false},
        {"Site ", false},
        {"2026-12-16_Cam.", false},
        // Devices on Windows, with or without an extension, in any case.
        {"CON", false},
        {"con", false},
        {"con.txt", false},
        {"Nul ", false},
        {"nul .txt", false},
        {"aux", false},
        {"PRN", false},
        {"com1", false},
        {"COM0", false},
        {"LPT1", false},
        {"lpt9.tar.gz", false},
        {"COM\xC2\xB9", false},
        {"com\xC2\xB2", false},
        {"Lpt\xC2\xB3.txt", false},
        // Characters Windows refuses, and controls.
        {"a?b", false},
        {"a*b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:", false},
        {"a\nb", false},
        {"tab\there", false},
        {"unit\x1F", false},
        {std::string("nul\0byte", 8), false},
        {"del\x7F", false},
        {"c1\xC2\x85", false},
        // Longer than one name may be on Linux; the last is 255 characters but 256 bytes.
        {std::string(256, 'a'), false},
        {"2026-12-16_" + std::string(245, 'a'), false},
        {std::string(254, 'a') + U_UMLAUT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(escape_controls(c.name));
        EXPECT_EQ(is_portable_folder_name(c.name), c.portable);
    }
}

TEST(PhotoNames, ExtensionsAreAnsweredAsTheyStandOnDisk) {
    // The prefix and 13 digits make 19 bytes. With the dot, 235 letters reach 255 bytes and are
    // kept, while 236 make 256 and are refused.
    const std::size_t name_bytes = std::string("photo_1765843200000").size();
    const struct {
        std::string extension;
        std::optional<std::string> stored;
    } cases[] = {
        {".JPG", ".JPG"},
        {".heic", ".heic"},
        {"." + U_UMLAUT, "." + U_UMLAUT},
        {".j pg", ".j pg"},
        {"", ".jpg"},
        {".", ".jpg"},
        {". . ", ".jpg"},
        {".jpg ", ".jpg"},
        {".JPG. .", ".JPG"},
        // Judged by the name left on disk, so trailing spaces do not count.
        {"." + std::string(235, 'x') + "  ", "." + std::string(235, 'x')},
        {"." + std::string(236, 'x'), std::nullopt},
        {".jpg:hidden", std::nullopt},
        {".j?g", std::nullopt},
        {".j*g", std::nullopt},
        {".j\"g", std::nullopt},
        {".j<g", std::nullopt},
        {".j>g", std::nullopt},
        {".j|g", std::nullopt},
        {".j/g", std::nullopt},
        {".j\\g", std::nullopt},
        {".j\npg", std::nullopt},
        {".j\x7Fg", std::nullopt},
        {".j\xC2\x9Fg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(escape_controls(c.extension));
        EXPECT_EQ(stored_extension(c.extension, name_bytes), c.stored);
    }
}

}  // namespace
}  // namespace mirrovane
