#include "store/bucket.hpp"

#include <stdexcept>

#include "store/store.hpp"

namespace mirrovane {

void throw_store_failure(const S3Bucket& bucket, const S3Answer& answer, const std::string& doing) {
    const std::string where = "the object store at " + bucket.endpoint.url + ", bucket " + bucket.name;
    // An answer larger than this side takes is no outage: it would be as large next time.
    if (answer.status == 0 && answer.error_code == "TooLarge")
        throw std::runtime_error(where + ", sent more than is taken " + doing);
    if (answer.status == 0) throw StoreUnavailable(where + ", did not answer " + doing + ": " + answer.message);
    const std::string answered = where + ", answered " + std::to_string(answer.status) +
                                 (answer.error_code.empty() ? "" : " " + answer.error_code) + " to " + doing;
    if (answer.status >= 500) throw StoreUnavailable(answered);
    throw std::runtime_error(answered);
}

}  // namespace mirrovane
