#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/semver.hpp"
#include "lib/app/updater/minisign.hpp"
#include "lib/app/updater/release.hpp"
#include "lib/core/json.hpp"
#include "lib/core/posix.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {

// Called for every piece of the package as it arrives, before it is stored:
// its length and the total that the response declares, if any.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// One check at a time for a program file, across processes: an flock on a
// lock file beside it, taken when a check starts and given back (the file
// removed) when the turn is dropped. The system drops the lock of a killed
// holder.
class UpdateTurn {
public:
    UpdateTurn(UpdateTurn&& other) noexcept = default;
    UpdateTurn& operator=(UpdateTurn&&) = delete;
    UpdateTurn(const UpdateTurn&) = delete;
    UpdateTurn& operator=(const UpdateTurn&) = delete;
    ~UpdateTurn();

private:
    friend class Updater;
    UpdateTurn() = default;
    UpdateTurn(UniqueFd lock, std::filesystem::path lock_file)
        : m_lock(std::move(lock)), m_lock_file(std::move(lock_file)) {}

    UniqueFd m_lock;                    // not valid when nothing is held
    std::filesystem::path m_lock_file;  // removed on release while held
};

// The updater service: asks the program's own update server for a newer
// version and replaces the program file with a package whose minisign
// signature the configured key accepts.
class Updater {
public:
    // Takes the program file's update turn and removes the packages that
    // earlier checks left beside it. Fails while another check holds the
    // turn. Where no lock file can be made beside the program file, nothing
    // is held and nothing removed: no package can be stored there either.
    std::expected<UpdateTurn, std::string> take_turn() const;

    // Asks the endpoint once. Nothing when the server answers 204 or
    // announces a version that is not newer than the running one.
    std::expected<std::optional<Release>, std::string> check_for_update() const;

    // Streams the package into a temporary file beside the program file,
    // checks its signature and that it is a program for this machine, and
    // renames it over the program file. On any failure the program file is
    // untouched and the temporary file is gone.
    std::expected<void, std::string> download_and_install(const Release& update, const ChunkCallback& on_chunk) const;

private:
    friend std::expected<Updater, std::string> updater_for_app(const Json& settings,
                                                               std::filesystem::path program_file);
    Updater() = default;

    std::string m_endpoint;  // the placeholders filled in
    MinisignPublicKey m_key;
    SemVer m_current;
    std::filesystem::path m_program_file;
};

// The updater of the shell's updater service: the configuration's "updater"
// entry, the program's version and the program file the shell resolved at
// start. Fails when the shell has no such service or its entry is unusable.
std::expected<Updater, std::string> updater_for_app(const ShellHandle& app);

// The same from an "updater" entry ({"endpoints": [address], "pubkey": key})
// and a program file. A missing or unusable address, or a key that does not
// decode, fails.
std::expected<Updater, std::string> updater_for_app(const Json& settings, std::filesystem::path program_file);

// The endpoint template with {{target}}, {{arch}} and {{current_version}}
// replaced, each also in its percent-encoded form ("%7B%7Btarget%7D%7D").
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

}  // namespace quillet
