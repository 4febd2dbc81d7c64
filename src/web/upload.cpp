#include "web/upload.hpp"

#include <stdexcept>

#include "logsetup/logsetup.hpp"
#include "registry/registry.hpp"
#include "platform/os.hpp"
#include "text/json_text.hpp"
#include "text/text.hpp"
#include "web/photo_names.hpp"

namespace mirrovane {

namespace fs = std::filesystem;

namespace {

std::string field(const Form& form, std::string_view name) {
    const std::string* value = first_field(form, name);
    return value ? trim(*value) : std::string();
}

// Text fields as a JSON object, so that no value can break the log line; a field sent more
// than once shows all its values.
std::string form_for_log(const Form& form) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [name, value] : form.fields) {
        auto& slot = fields[name];
        if (slot.is_null()) slot = value;
        else if (slot.is_array()) slot.push_back(value);
        else slot = nlohmann::ordered_json::array({slot, value});
    }
    return json_text(fields);
}

std::string photo_file_name(std::int64_t ms, std::string_view extension) {
    return "photo_" + std::to_string(ms) + std::string(extension);
}

JsonAnswer refuse(const char* log_line, const char* error) {
    logger->warn(log_line);
    return {400, {{"error", error}}};
}

// The folder a photo is received in while its body arrives: the upload root when it exists,
// so that the final move stays on one file system, otherwise the OS's temporary folder.
fs::path receiving_folder(const Settings& settings) {
    if (settings.UPLOAD_ROOT) {
        const fs::path root = settings.UPLOAD_ROOT->empty() ? fs::path(".") : to_path(*settings.UPLOAD_ROOT);
        std::error_code ec;
        if (fs::is_directory(root, ec)) return root;
    }
    return fs::temp_directory_path();
}

// Moves the received photo to photo_<ms><ext> in the folder, counting the milliseconds up
// while a name is taken, so that no stored photo is ever replaced.
std::string store_photo(ReceivedFile& file, const std::string& folder, std::int64_t ms, const std::string& extension) {
    finish_receiving(file);
    for (int attempt = 0; attempt < 100000; ++attempt) {
        const std::string path = join_path(folder, photo_file_name(ms + attempt, extension));
        if (keep_as(file, to_path(path))) return path;
    }
    throw std::runtime_error("no free photo name in " + folder);
}

// Flushes the parents of a day folder the first time this process stores into it: a folder
// made by a concurrent upload may not be durable yet when another upload's photo lands in it.
void make_folders_durable(const fs::path& day_folder, DurableFolders& durable) {
    {
        const std::lock_guard<std::mutex> hold(durable.lock);
        if (durable.done.count(day_folder)) return;
    }
    // Day folder, project folder, upload root: each entry lives in the folder above it.
    const fs::path absolute = fs::absolute(day_folder);
    fs::path folder = absolute.parent_path();
    for (int level = 0; level < 3 && folder.has_relative_path(); ++level, folder = folder.parent_path())
        flush_folder(folder);
    const std::lock_guard<std::mutex> hold(durable.lock);
    durable.done.insert(day_folder);
}

}  // namespace

bool ensure_folder(const fs::path& folder) {
    // Made absolute first: mingw's create_directories fails on a drive-relative path such as
    // "D:photos\Site", which Windows itself resolves against that drive's working folder.
    return fs::create_directories(fs::absolute(folder));
}

JsonAnswer upload(const Form& form, ReceivedPhoto& photo, const Settings& settings, DurableFolders& durable) {
    logger->info("---- /upload called ----");
    logger->info("FORM: {}", form_for_log(form));
    logger->info("FILES: {}", json_text(nlohmann::json(form.file_part_names)));

    const std::string project = field(form, "project");
    const std::string device_id = field(form, "device_id");
    const std::string device_label = field(form, "device_label");
    std::string username = field(form, "username");
    const std::string& label = device_label.empty() ? device_id : device_label;
    if (username.empty()) username = label;

    if (project.empty() || device_id.empty())
        return refuse("Missing project or device_id", "project or device_id missing");
    // The day folder's date is read when the photo is stored; its shape is all the rule needs.
    if (!is_portable_folder_name(project) || !is_portable_folder_name("0000-00-00_" + label))
        return refuse("Project or label cannot be used as a folder name", "invalid folder name");

    register_device(settings.USERS_PATH, device_id, username, device_label);

    if (!form.file_name || form.file_name->empty()) return refuse("No file received", "no file uploaded");
    const std::optional<std::string> extension =
        stored_extension(file_extension(*form.file_name), photo_file_name(now_ms(), "").size());
    if (!extension) return refuse("File name cannot be used for a photo", "invalid file name");

    const std::string date = local_date();
    if (!settings.UPLOAD_ROOT) throw std::runtime_error("\"upload_root\" in config.json is not a text");
    const std::string project_folder = join_path(*settings.UPLOAD_ROOT, project);
    const std::string target_folder = join_path(project_folder, date + "_" + label);
    ensure_folder(to_path(target_folder));
    if (photo.failure) std::rethrow_exception(photo.failure);
    const std::string saved_as = store_photo(*photo.file, target_folder, now_ms(), *extension);
    // The photo's name, and the folders that lead to it, must survive a crash once we answer.
    flush_folder(to_path(target_folder));
    make_folders_durable(to_path(target_folder), durable);
    logger->info("Saved file to: {}", saved_as);

    return {200,
            {{"status", "ok"},
             {"project", project},
             {"device_id", device_id},
             {"device_label", device_label},
             {"saved_as", saved_as}}};
}

BodyConsumer upload_body(const Request& request, const Settings& settings, DurableFolders& durable) {
    return receive_upload(
        request, [&settings] { return receiving_folder(settings); },
        [&settings, &durable](const Form& form, ReceivedPhoto& photo) { return upload(form, photo, settings, durable); });
}

}  // namespace mirrovane
