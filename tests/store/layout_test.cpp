#include "store/layout.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/reserved_names.hpp"

namespace mirrovane::testing {
namespace {

// Photos already stored keep their names: a change here would hide every one of them.
TEST(Layout, NamesEveryObjectAsItWasNamedBefore) {
    const struct {
        std::string made;
        std::string name;
    } cases[] = {
        {day_folder_name("Site 4", "2026-12-15_Cam-2"), "Site 4/2026-12-15_Cam-2"},
        {photo_name("Site 4/2026-12-15_Cam-2", 1765791012345, ".JPG"), "Site 4/2026-12-15_Cam-2/photo_1765791012345.JPG"},
        {photo_name("P/2026-01-02_A", 7, ""), "P/2026-01-02_A/photo_7"},
        {std::string(USERS_NAME), "users.json"},
        {unreadable_users_name(1765791012345), "users.json.unreadable-1765791012345"},
        {retry_record_name("9f86d081"), ".idempotency/9f86d081"},
        {partial_upload_name("a1b2"), ".uploads/a1b2"},
        {partial_upload_state_name("a1b2"), ".uploads/a1b2.json"},
        {partial_upload_part_name("a1b2", "c3"), ".uploads/a1b2.part-c3"},
        {answered_upload_name("a1b2"), ".uploads-answered/a1b2.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.made, c.name);
}

// Whatever the server writes at the top level lies in a reserved name, so that no project
// can share a name, or a lifecycle rule's prefix, with it.
TEST(Layout, EveryNameTheServerWritesAtTheTopIsReserved) {
    for (const std::string& name : {std::string(USERS_NAME), unreadable_users_name(1), retry_record_name("ab"),
                                    partial_upload_name("x"), partial_upload_part_name("x", "y"),
                                    answered_upload_name("x")}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_reserved_name(name.substr(0, name.find('/'))));
    }
}

TEST(Layout, ReservedNamesAreComparedAsWindowsComparesThem) {
    for (const auto& [project, reserved] : PROJECTS_AT_AND_BESIDE_RESERVED_NAMES) {
        SCOPED_TRACE(project);
        EXPECT_EQ(is_reserved_name(project), reserved);
    }
}

}  // namespace
}  // namespace mirrovane::testing
