#pragma once

// nginx as a round-robin load balancer in front of servers on this machine, started in its
// own folder for one test, as a site that runs several servers would put it in front.

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

namespace mirrovane::testing {

inline const char* NGINX_BINARY = "/usr/sbin/nginx";

inline bool nginx_installed() { return fs::exists(NGINX_BINARY); }

struct LoadBalancer {
    TempDir folder;
    int port = free_port();
    Process process;

    explicit LoadBalancer(const std::vector<int>& server_ports) {
        std::string upstream;
        for (const int server : server_ports) upstream += "    server 127.0.0.1:" + std::to_string(server) + ";\n";
        const std::string p = folder.path.string();
        // Over TLS both sides speak it: the clients to nginx, nginx to the servers, checking
        // their certificate against the test CA.
        std::string listen_tls, proxy_tls;
        if (over_tls()) {
            listen_tls = " ssl;\n    ssl_certificate " + test_ca().certificate.string() +
                         ";\n    ssl_certificate_key " + test_ca().key.string();
            proxy_tls = "      proxy_ssl_trusted_certificate " + test_ca().ca.string() +
                        ";\n      proxy_ssl_verify on;\n      proxy_ssl_name localhost;\n";
        }
        // As the README's snippet: the body goes to one server as it arrives, whatever its size,
        // and a request that failed is never sent to the other server, since an upload is not
        // known to be safe to repeat.
        write_file(folder.path / "nginx.conf",
                   "worker_processes 1;\n"
                   "pid " + p + "/nginx.pid;\n"
                   "error_log " + p + "/error.log warn;\n"
                   "events { worker_connections 256; }\n"
                   "http {\n"
                   "  access_log off;\n"
                   "  client_body_temp_path " + p + "/body;\n"
                   "  proxy_temp_path " + p + "/proxy;\n"
                   "  fastcgi_temp_path " + p + "/fastcgi;\n"
                   "  uwsgi_temp_path " + p + "/uwsgi;\n"
                   "  scgi_temp_path " + p + "/scgi;\n"
                   "  upstream mirrovane {\n" + upstream + "  }\n"
                   "  server {\n"
                   "    listen 127.0.0.1:" + std::to_string(port) + listen_tls + ";\n"
                   "    client_max_body_size 0;\n"
                   "    location / {\n"
                   "      proxy_pass " + url_scheme() + "://mirrovane;\n" + proxy_tls +
                   "      proxy_http_version 1.1;\n"
                   "      proxy_request_buffering off;\n"
                   "      proxy_next_upstream off;\n"
                   "      proxy_read_timeout 300s;\n"
                   "    }\n"
                   "  }\n"
                   "}\n");
        // The workers run as an unprivileged user when started as root: they must reach the folder.
        fs::permissions(folder.path, fs::perms::all);
        process = start_process({NGINX_BINARY, "-p", p, "-c", p + "/nginx.conf", "-g", "daemon off;"}, folder.path,
                                {}, folder.path / "nginx");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port_accepts(port)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("nginx did not start: " + read_file(process.err) +
                                         read_file(folder.path / "error.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LoadBalancer() {
        if (process.pid <= 0) return;
        signal_process(process, SIGQUIT);
        if (!wait_for_exit(process, std::chrono::seconds(10))) {
            signal_process(process, SIGKILL);
            wait_for_exit(process, std::chrono::seconds(10));
        }
    }
    LoadBalancer(const LoadBalancer&) = delete;
    LoadBalancer& operator=(const LoadBalancer&) = delete;
};

}  // namespace mirrovane::testing
