#include "main/update.h"

#include "main/app_context.h"

#include <pthread.h>

#include <thread>

namespace tolvek {

namespace {

std::shared_ptr<UpdaterFacility> compiled_facility()
{
    auto config = compiled_app_config();
    auto version = parse_semver(config.version);
    if (!version)
        return nullptr;
    auto facility = std::make_shared<UpdaterFacility>();
    facility->settings.endpoints = config.updater_endpoints;
    facility->settings.public_key = config.updater_pubkey;
    facility->settings.current_version = std::move(*version);
    facility->settings.bundle_id = config.identifier;
    facility->fetcher = std::make_shared<CurlUpdateFetcher>(config.package_name + "/" + config.version);
    return facility;
}

} // namespace

void run_update(ShellHandle& shell) noexcept
{
    try {
        auto facility = shell.try_state<UpdaterFacility>();
        if (!facility)
            facility = compiled_facility();
        if (!facility)
            return;
        auto updater = Updater::create(facility->settings, facility->fetcher);
        if (!updater)
            return;
        auto release = updater->check();
        if (!release || !*release)
            return;
        // The outcome is dropped whatever it is: no restart, no event, no log line, no dialog.
        (void)updater->download_and_install(**release);
    } catch (...) {
        // A fault in the update must never reach the rest of the app.
    }
}

void update_in_background(ShellRef shell)
{
    try {
        std::thread([shell = std::move(shell)] {
            ::pthread_setname_np(::pthread_self(), "tolvek-update");
            run_update(*shell);
        }).detach();
    } catch (...) {
        // No thread: no update this launch.
    }
}

} // namespace tolvek
