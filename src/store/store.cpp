/*
 * Picks the object store when the settings hold a bucket, the folder store otherwise; the caller
 * owns it.
 */
#include "store/store.hpp"

#include "server/settings.hpp"
#include "store/folder_store.hpp"
#include "store/object_store.hpp"

namespace mirrovane {

std::unique_ptr<Store> open_store(const Settings& settings) {
    if (settings.BUCKET) return open_object_store(settings);
    return std::make_unique<FolderStore>(settings);
}

}  // namespace mirrovane
