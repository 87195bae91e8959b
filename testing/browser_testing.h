// Test support: a page looked at in a real browser, headless Chromium (Debian's `chromium`).
// It renders a local HTML file twice, once to dump the DOM as the browser built it and once
// to take a screenshot, each in a fresh profile in a private directory, with every host name
// resolving to nothing (so no request can leave the machine) and a network log that tells
// which requests the page itself made. Chromium is started through the process runner with a
// time-out, never through a shell, and every process it started is ended after it.
//
// Tests that use it link libpng (the screenshot's decoder) and nlohmann_json (the log's).
#pragma once

#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"

extern char** environ;

// A decoded screenshot, 8-bit RGBA rows from the top.
struct BrowserImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    // The pixel at (x, y) as 0xRRGGBB.
    uint32_t rgb(int x, int y) const {
        const uint8_t* p =
            &rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                  4];
        return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    }
};

// What the browser made of a page.
struct BrowserPage {
    std::string error;   // empty when both renderings worked; else what went wrong
    std::string dom;     // the document after parsing, as --dump-dom prints it
    BrowserImage image;  // the screenshot
    // URLs of the requests the page made (its own loads, not the browser's background ones),
    // over both renderings: none for a self-contained page.
    std::vector<std::string> page_requests;
};

// The browser to use: `chromium` (or `chromium-browser`) found in PATH; nothing if neither is.
inline std::optional<std::string> browser_find() {
    const char* path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

// Reads a PNG file into `image`; false with `error` if it is not a PNG libpng can read.
inline bool browser_read_png(const std::string& path, BrowserImage& image, std::string& error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        error = path + ": " + png.message;
        return false;
    }
    png.format = PNG_FORMAT_RGBA;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgba.assign(PNG_IMAGE_SIZE(png), 0);
    if (png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) == 0) {
        error = path + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

// The URLs of requests in a Chromium network log that a document made: the browser's own
// (updates, accounts) carry the initiator "not an origin", a page's its origin ("null" for a
// file). False with `error` when the log cannot be read.
inline bool browser_page_requests(const std::string& net_log, std::vector<std::string>& urls,
                                  std::string& error) {
    std::ifstream in(net_log);
    nlohmann::json log = nlohmann::json::parse(in, nullptr, false);
    if (log.is_discarded() || !log.contains("constants") || !log.contains("events")) {
        error = net_log + ": not a complete network log";
        return false;
    }
    const nlohmann::json& types = log["constants"]["logEventTypes"];
    if (!types.contains("URL_REQUEST_START_JOB")) {
        error = net_log + ": the log names no URL_REQUEST_START_JOB event";
        return false;
    }
    int start_job = types["URL_REQUEST_START_JOB"].get<int>();
    for (const nlohmann::json& event : log["events"]) {
        if (event.value("type", -1) != start_job || !event.contains("params")) {
            continue;
        }
        const nlohmann::json& params = event["params"];
        if (params.contains("url") && params.value("initiator", "") != "not an origin") {
            urls.push_back(params["url"].get<std::string>());
        }
    }
    return true;
}

// Runs the browser once with `action` (--dump-dom, --screenshot=...) on `url`, with a profile
// and a network log named after `run` in `work`. False with `error` when it could not start,
// failed or timed out; `output` is its standard output.
inline bool browser_run(const std::string& browser, const std::string& work, const std::string& run,
                        const std::vector<std::string>& action, const std::string& url,
                        std::string& output, std::string& error) {
    std::string profile = work + "/" + run + "-profile", net_log = work + "/" + run + ".json";
    ProcessSetup setup;
    setup.executable = browser;
    setup.argv = {browser,
                  "--headless",
                  "--disable-gpu",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--user-data-dir=" + profile,
                  "--host-resolver-rules=MAP * ~NOTFOUND",
                  "--log-net-log=" + net_log,
                  "--window-size=1200,1800",
                  "--hide-scrollbars"};
    if (geteuid() == 0) {
        setup.argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
    }
    setup.argv.insert(setup.argv.end(), action.begin(), action.end());
    setup.argv.push_back(url);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HOME=", 5) != 0) {
            environment.emplace_back(*e);
        }
    }
    environment.push_back("HOME=" + work);  // nothing written to the real home
    setup.environment = environment;
    setup.errors = ProcessSetup::Errors::CAPTURE;
    setup.new_session = true;  // its helpers share its process group, ended below
    setup.timeout = std::chrono::seconds(60);
    Process process(setup);
    pid_t group = process.pid();
    ProcessResult result = process.finish();
    if (group > 0) {
        // Any helper (zygote, renderer) still running: they stay in the browser's process
        // group, which outlives the browser while one of them does. Its crash handlers run in
        // sessions of their own and end by themselves once the browser has gone.
        kill(-group, SIGKILL);
    }
    if (!result.succeeded()) {
        error = "chromium " + process_describe(result) + ": " + result.errors.substr(0, 2000);
        return false;
    }
    output = std::move(result.output);
    return true;
}

// A file: URL for an absolute path, with the characters a URL gives meaning to escaped.
inline std::string browser_file_url(const std::string& path) {
    std::string url = "file://";
    for (char ch : path) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
            url += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            url += hex;
        }
    }
    return url;
}

// Renders `html_file` (an absolute path) in `browser`: its DOM, a screenshot of the top
// 1200 × 1800 CSS pixels, and the requests the page made.
inline BrowserPage browser_render(const std::string& browser, const std::string& html_file) {
    BrowserPage page;
    char name[] = "/tmp/browser_testing.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        page.error = std::string("mkdtemp: ") + std::strerror(errno);
        return page;
    }
    std::string work = name;
    std::string url = browser_file_url(html_file);
    std::string shot = work + "/screenshot.png", ignored;
    bool ok =
        browser_run(browser, work, "dom", {"--dump-dom"}, url, page.dom, page.error) &&
        browser_run(browser, work, "shot", {"--screenshot=" + shot}, url, ignored, page.error) &&
        browser_read_png(shot, page.image, page.error) &&
        browser_page_requests(work + "/dom.json", page.page_requests, page.error) &&
        browser_page_requests(work + "/shot.json", page.page_requests, page.error);
    if (!ok && page.error.empty()) {
        page.error = "the browser's rendering failed";
    }
    std::error_code ignore;
    std::filesystem::remove_all(work, ignore);
    return page;
}
