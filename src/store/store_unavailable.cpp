#include "store/store_unavailable.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

#include "store/credentials.hpp"

namespace mirrovane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REPEAT_QUIET = std::chrono::minutes(1);

// Refusals of the account rather than of the request: no retry mends them until someone
// changes the store's settings.
constexpr std::array<std::string_view, 6> ACCOUNT_REFUSED = {
    "AccessDenied", "AllAccessDisabled", "AccountProblem", "NoSuchBucket", "QuotaExceeded", "UserSuspended"};

// Why the store refused, for the operator reading the log.
std::string_view reason_of(std::string_view code) {
    if (refuses_credentials(code))
        return ": the store refuses this server's credentials or its clock";
    if (code == "NoSuchBucket") return ": the bucket does not exist";
    if (std::find(ACCOUNT_REFUSED.begin(), ACCOUNT_REFUSED.end(), code) != ACCOUNT_REFUSED.end())
        return ": the store refuses these credentials this request";
    return {};
}

// Whether the code was thrown less than a minute ago; notes this one otherwise.
bool thrown_lately(const std::string& code) {
    static std::mutex lock;
    static std::map<std::string, Clock::time_point> last;
    const std::lock_guard<std::mutex> hold(lock);
    const Clock::time_point now = Clock::now();
    const auto [at, first] = last.try_emplace(code, now);
    if (!first && now - at->second < REPEAT_QUIET) return true;
    at->second = now;
    return false;
}

}  // namespace

void throw_store_failure(const S3Answer& answer, std::string_view action) {
    std::string text = "object store " + std::string(action) + ": ";
    text += answer.status == 0 ? answer.error_code + " (" + answer.message + ")"
                               : "HTTP " + std::to_string(answer.status) + " " + answer.error_code;
    // A body too large for the limit is this side's refusal, not the store's absence.
    if ((answer.status == 0 && answer.error_code != "TooLarge") || answer.status >= 500 || answer.status == 429)
        throw StoreUnavailable(text);
    const std::string_view reason = reason_of(answer.error_code);
    if (reason.empty()) throw std::runtime_error(text);
    StoreUnavailable refused(text + std::string(reason));
    refused.repeated = thrown_lately(answer.error_code);
    throw refused;
}

}  // namespace mirrovane
