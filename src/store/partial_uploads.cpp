#include "store/partial_uploads.hpp"

#include "platform/hash.hpp"

namespace mirrovane {

std::string new_upload_id() { return unguessable_hex(16); }

}  // namespace mirrovane
