// The real websrv binary answering real clients over loopback.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "blackbox_support.h"

namespace {

using namespace blackbox;

// The status lines a raw connection to `port` is answered with, in order, for
// one group; "closed" when the server closed it having sent nothing.
std::vector<std::string> status_lines(unsigned short port, const std::string& group, int expected) {
    int client = connect_to(port);
    send_all(client, group);
    std::string got = receive_answers(client, expected);
    bool closed = got.empty() && closed_by_peer(client);
    close(client);
    if (closed) return {"closed"};
    std::vector<std::string> lines;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
         at = got.find("HTTP/1.1 ", at + 1)) {
        lines.push_back(got.substr(at + 9, got.find("\r\n", at) - at - 9));
    }
    return lines;
}

class WebsrvHttp : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(server.process.dir / "root" / "index.htm", "<p>home</p>");
        write_file(server.process.dir / "root" / "a.txt", "alpha");
        write_file(server.process.dir / "root" / "docs" / "index.htm", "<p>docs</p>");
        write_file(server.process.dir / "root" / "logo@2x.png", "retina");
        ASSERT_TRUE(server.ready()) << server.process.log();
    }
    std::vector<std::string> status_lines(const std::string& group, int expected) const {
        return ::status_lines(server.port, group, expected);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.port) + path;
    }
    running_server server;
};

TEST_F(WebsrvHttp, CurlFetchesFilesOverOneConnection) {
    std::string out =
        curl("--user user:5712 " + url("/a.txt") + " " + url("/") + " " + url("/docs/"));
    EXPECT_EQ(out, "alpha<p>home</p><p>docs</p>");
    EXPECT_EQ(websrv_process::count(server.process.log(), " connected\n"), 1)
        << "curl kept the connection alive";
    EXPECT_EQ(websrv_process::count(server.process.log(), "authorization detected"), 1);
    EXPECT_FALSE(
        holds(server.process.pid, fs::canonical(server.process.dir / "root" / "a.txt").string()))
        << "a file served is closed once sent, unless open_files keeps it";
}

TEST_F(WebsrvHttp, CurlFollowsTheDirectoryRedirect) {
    std::string out =
        curl("-L --user user:5712 -w ' %{http_code} %{num_redirects}' " + url("/docs"));
    EXPECT_EQ(out, "<p>docs</p> 200 1");
}

TEST_F(WebsrvHttp, CurlWithoutCredentialsIsAskedForThem) {
    std::string out = curl("-o /dev/null -D - " + url("/a.txt"));
    EXPECT_NE(out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"websrv\"\r\n"), std::string::npos) << out;
}

TEST_F(WebsrvHttp, PipelinedRequestsOnARawSocket) {
    int client = connect_to(server.port);
    ASSERT_NE(client, -1);
    std::string auth = "Authorization: Basic dXNlcjo1NzEy\r\n";
    std::string request_a = "GET /a.txt HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    std::string request_b = "GET /missing HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    ASSERT_TRUE(send_all(client, request_a + request_b));
    std::string expected_tail = "Content-Length: 13\r\n\r\n404 Not Found";
    std::string got;
    auto deadline = clock::now() + std::chrono::seconds(5);
    while (got.find(expected_tail) == std::string::npos && clock::now() < deadline) {
        got += receive(client, 1, 0.2);
    }
    size_t first = got.find("HTTP/1.1 200 OK\r\n");
    size_t second = got.find("HTTP/1.1 404 Not Found\r\n");
    ASSERT_NE(first, std::string::npos) << got;
    ASSERT_NE(second, std::string::npos) << got;
    EXPECT_LT(first, second);
    EXPECT_NE(got.find("\r\n\r\nalphaHTTP/1.1 404"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - expected_tail.size()), expected_tail);

    // The connection stays open for the next group.
    ASSERT_TRUE(send_all(client, request_a));
    std::string again = receive(client, 1, 5.0);
    std::string more = receive(client, 200, 0.5);
    EXPECT_NE((again + more).find("alpha"), std::string::npos);
    close(client);
}

TEST_F(WebsrvHttp, AMalformedRequestDoesNotStopTheServer) {
    int bad = connect_to(server.port);
    ASSERT_NE(bad, -1);
    const char garbage[] = "\0\0garbage\r\n\r\n";
    ASSERT_TRUE(send_all(bad, std::string(garbage, sizeof garbage - 1)));
    EXPECT_TRUE(closed_by_peer(bad));
    close(bad);
    EXPECT_EQ(curl("--user user:5712 " + url("/a.txt")), "alpha");
}

// A GET head with the default credentials and `fields`.
std::string get(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + basic_auth + fields + "\r\n";
}

TEST_F(WebsrvHttp, FilesBesideTheRootStayOutOfReach) {
    const fs::path root = server.process.dir / "root";
    write_file(server.process.dir / "secret.txt", "secret beside the root");
    fs::create_directory_symlink(".", root / "www");
    fs::create_directories(root / "sub");
    fs::create_directory_symlink("..", root / "sub" / "up");
    fs::create_directories(root / "a\\b");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/www/www/www/www/../../../../etc/passwd", "404 Not Found"},
        {"/sub/up/../secret.txt", "404 Not Found"},
        {"/a\\b/../a\\b/../a\\b/../a\\b/../../../../../etc/passwd", "403 Forbidden"},
        {"/www/a.txt", "200 OK"},
        {"/docs/../a.txt", "200 OK"},
    };
    std::string group;
    std::vector<std::string> expected;
    for (const auto& [target, status] : rows) {
        group += get(target);
        expected.push_back(status);
    }
    EXPECT_EQ(status_lines(group, static_cast<int>(rows.size())), expected);
    EXPECT_EQ(curl("--user user:5712 " + url("/sub/up/../secret.txt") + " " + url("/www/a.txt"))
                  .find("secret"),
              std::string::npos);
}

// A local user who can write in the root swaps a file for a pipe between the
// server's look at the name and its open: the open must not wait for a writer.
TEST(WebsrvSwappedFile, AFileSwappedForAPipeNeverStallsTheServer) {
    running_server server("wake_on_io=1\n");
    const fs::path root = server.process.dir / "root";
    write_file(root / "swap.txt", "regular");
    ASSERT_TRUE(server.ready()) << server.process.log();
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        const fs::path next = root / "next";
        for (int i = 0; swapping && i < 10000000; ++i) {
            if (i % 2 == 0) {
                write_file(next, "regular");
            } else {
                mkfifo(next.c_str(), 0644);
            }
            rename(next.c_str(), (root / "swap.txt").c_str());
        }
    });
    int client = connect_to(server.port);
    int answered = 0;
    bool stalled = false;
    for (auto end = clock::now() + std::chrono::seconds(3); clock::now() < end && !stalled;
         ++answered) {
        const std::string got =
            send_all(client, get("/swap.txt")) ? receive_response(client, 1.0) : std::string();
        stalled = got.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 &&
                  got.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0) != 0;
    }
    swapping = false;
    swapper.join();
    close(client);
    EXPECT_FALSE(stalled) << "no answer within a second after " << answered << " requests";
    EXPECT_GT(answered, 100);
}

TEST_F(WebsrvHttp, RealClientsFieldsAndTargets) {
    struct row {
        const char* description;
        std::string group;
        std::vector<std::string> statuses;
    };
    const std::vector<row> rows = {
        {"lower-case names, no space after the colon",
         "GET /docs HTTP/1.1\r\nhost:h\r\nauthorization:basic dXNlcjo1NzEy\r\n\r\n",
         {"302 Found"}},
        {"@ and :// in origin-form targets",
         get("/logo@2x.png") + get("/a.txt?mail=me@example.com") + get("/a.txt?next=http://x/"),
         {"200 OK", "200 OK", "200 OK"}},
        {"a body: not read, not run as a request",
         get("/a.txt", "Content-Length: " + std::to_string(get("/a.txt").size()) + "\r\n") +
             get("/a.txt"),
         {"closed"}},
        {"a body that never ends with an empty line",
         get("/a.txt", "Content-Length: 3\r\n") + "q=1",
         {"closed"}},
        {"a PUT without the upload key",
         "PUT /new.txt HTTP/1.1\r\n" + basic_auth + "Content-Length: 3\r\n\r\nnew",
         {"closed"}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(status_lines(r.group, static_cast<int>(r.statuses.size())), r.statuses)
            << r.description;
    }
    EXPECT_FALSE(fs::exists(server.process.dir / "root" / "new.txt"));
    EXPECT_NE(curl("--user user:5712 -D - " + url("/docs") + " -H 'host:h'")
                  .find("Location: http://h/docs/\r\n"),
              std::string::npos);
    EXPECT_EQ(curl("--user user:5712 " + url("/logo@2x.png")), "retina");
    EXPECT_NE(curl("--user user:5712 -X GET -d q=1 " + url("/a.txt") + " 2>&1")
                  .find("Empty reply from server"),
              std::string::npos)
        << "a GET with a body is closed at once, not left to time out";
}

TEST_F(WebsrvHttp, TheLogShowsWhatClientsSentWithoutObeyingIt) {
    const std::string forged =
        "2026-01-01 00-00-00 (UTC) node (ip = 10.20.30.40, port = 4444) "
        "authorization detected";
    std::string group = get("/a.txt", "X-Forge: a\n" + forged + "\r\n") +
                        get("/a.txt", "X-Term: \x1b]0;owned\x07\x1b[2J\r\n") +
                        get("/a.txt", std::string("X-Nul: \0\r\n", 10)) + get("/docs/") +
                        get("/a.txt?csi=\xc2\x9b"
                            "2J&c1=\x9b"
                            "2J&name=\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(status_lines(group, 5), std::vector<std::string>(5, "200 OK"));
    ASSERT_TRUE(server.process.wait_for_log("header to send", 5));
    const std::string log = server.process.log();
    EXPECT_NE(log.find("X-Forge: a\\x0A" + forged + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << "no line of the log is forged";
    EXPECT_NE(log.find("X-Term: \\x1B]0;owned\\x07\\x1B[2J\r\n"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_NE(log.find("X-Nul: \\x00\r\n\r\nGET /docs/ HTTP/1.1\r\n"), std::string::npos)
        << "a NUL does not end the logged group";
    EXPECT_NE(log.find("?csi=\\xC2\\x9B2J&c1=\\x9B2J&name=\xc3\xa9t\xc3\xa9 HTTP/1.1"),
              std::string::npos)
        << "C1 controls are escaped, in UTF-8 and as raw bytes; other UTF-8 stays";
    EXPECT_EQ(log.find('\x9b'), std::string::npos);
}

}  // namespace

// The root named without its trailing "/": its neighbours stay out of reach.
TEST(WebsrvRoot, ARootWithoutItsSeparatorServesOnlyItself) {
    blackbox::running_server server("root=site\n");
    ASSERT_TRUE(server.ready()) << server.process.log();
    blackbox::write_file(server.process.dir / "site" / "a.txt", "inside");
    blackbox::write_file(server.process.dir / "site-private" / "secret.txt", "neighbour");
    const std::string base = "--user user:5712 http://127.0.0.1:" + std::to_string(server.port);
    EXPECT_EQ(blackbox::curl(base + "/a.txt"), "inside");
    EXPECT_EQ(blackbox::curl("-o /dev/null -w '%{http_code}' " + base + "/-private/secret.txt"),
              "404");
}

namespace {

using namespace blackbox;

// The five keys for an ordinary site, with a media-type table of the test's own.
std::string site_keys(const fs::path& table) {
    return "content_types=" + table.string() +
           "\ndecode_path=1\nindex=index.html\nhttp10=1\nhead=1\n";
}

// A server with the site keys set, and one without them, serving the same files.
class WebsrvSite : public ::testing::Test {
  protected:
    void SetUp() override {
        for (running_server* server : {&keyed, &plain}) {
            const fs::path root = server->process.dir / "root";
            write_file(root / "index.htm", "htm");
            write_file(root / "index.html", "html");
            write_file(root / "style.css", "p{}");
            write_file(root / "SHOUT.CSS", "P{}");
            write_file(root / "picture.svg", "<svg/>");
            write_file(root / "notes.txt", "notes");
            write_file(root / "font.woff2", "wOF2");
            write_file(root / "my file.txt", "spaced");
            write_file(root / "my%20file.txt", "percent");
            write_file(root / "caf\xC3\xA9.txt", "accent");
            write_file(root / "docs" / "index.htm", "docs");
            write_file(root / "docs" / "index.html", "docs html");
            ASSERT_TRUE(server->ready()) << server->process.log();
        }
    }
    std::string url(const running_server& server, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.port) + path;
    }
    // For each path: the body, the status and the content type, fetched by
    // curl over one connection, exactly as written.
    std::string fetch(const running_server& server, const std::vector<std::string>& paths) {
        std::string urls;
        for (const std::string& path : paths)
            urls += " '" + url(server, path) + "'";
        return curl("--path-as-is --user user:5712 -w ' %{http_code} %{content_type}\\n'" + urls);
    }

    static fs::path write_table(const fs::path& dir) {
        write_file(dir / "mime.types",
                   "# the test's own table\n\ntext/css\t\t\tcss\nimage/svg+xml\tsvg svgz\n"
                   "text/plain txt text\r\nfont/woff2 woff2\n");
        return dir / "mime.types";
    }
    running_server plain;
    running_server keyed{site_keys(write_table(plain.process.dir))};
};

TEST_F(WebsrvSite, TypesNamesAndIndexWithTheKeysAndWithout) {
    const std::vector<std::string> paths = {
        "/style.css",
        "/SHOUT.CSS",
        "/picture.svg",
        "/notes.txt",
        "/font.woff2",
        "/",
        "/my%20file.txt",
        "/caf%C3%A9.txt",
        "/docs/",
        "/%2e%2e/websrv.cfg",
        "/docs%2F..%2F..%2Fwebsrv.cfg",
    };
    EXPECT_EQ(fetch(keyed, paths),
              "p{} 200 text/css\n"
              "P{} 200 text/css\n"
              "<svg/> 200 image/svg+xml\n"
              "notes 200 text/plain\n"
              "wOF2 200 font/woff2\n"
              "html 200 text/html\n"
              "spaced 200 text/plain\n"
              "accent 200 text/plain\n"
              "docs html 200 text/html\n"
              "403 Forbidden 403 text/plain\n"
              "403 Forbidden 403 text/plain\n")
        << keyed.process.log();
    EXPECT_EQ(fetch(plain, paths),
              "p{} 200 application/octet-stream\n"
              "P{} 200 application/octet-stream\n"
              "<svg/> 200 application/octet-stream\n"
              "notes 200 application/octet-stream\n"
              "wOF2 200 application/octet-stream\n"
              "htm 200 text/html\n"
              "percent 200 application/octet-stream\n"
              "404 Not Found 404 text/plain\n"
              "docs 200 text/html\n"
              "404 Not Found 404 text/plain\n"
              "403 Forbidden 403 text/plain\n")
        << "undecoded, %2e%2e is a name; a '..' inside a name counts as a climb";
}

TEST_F(WebsrvSite, BadEscapesCloseOnlyWhenPathsAreDecoded) {
    for (const std::string target : {"/a%00.txt", "/%G1.txt", "/a%4"}) {
        const std::string request = "GET " + target + " HTTP/1.1\r\n" + basic_auth + "\r\n";
        EXPECT_EQ(status_lines(keyed.port, request, 1), std::vector<std::string>{"closed"})
            << target;
        EXPECT_EQ(status_lines(plain.port, request, 1), std::vector<std::string>{"404 Not Found"})
            << target;
    }
}

TEST_F(WebsrvSite, Http10AndHeadAnsweredWithTheKeysAndClosedWithout) {
    const std::string get10 = "GET /notes.txt HTTP/1.0\r\n" + basic_auth + "\r\n";
    const std::string kept10 =
        "GET /notes.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n" + basic_auth + "\r\n";
    const std::string head = "HEAD /notes.txt HTTP/1.1\r\n" + basic_auth + "\r\n";
    const std::string get = "GET /notes.txt HTTP/1.1\r\n" + basic_auth + "\r\n";
    for (const std::string& request : {get10, kept10, head}) {
        EXPECT_EQ(status_lines(plain.port, request, 1), std::vector<std::string>{"closed"})
            << request;
    }

    // Answered and closed without keep-alive: WebsrvStartup follows that in the log.
    int client = connect_to(keyed.port);
    ASSERT_TRUE(send_all(client, kept10));
    auto whole_answer = [](const std::string& data) { return data.ends_with("notes"); };
    const std::string answer = receive_until(client, whole_answer, 5.0);
    EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"), 0u) << answer;
    ASSERT_TRUE(send_all(client, get));
    const std::string whole = receive_until(client, whole_answer, 5.0);
    ASSERT_TRUE(send_all(client, head + get));
    const std::string header = whole.substr(0, whole.size() - 5);
    EXPECT_EQ(receive(client, 2 * header.size() + 5), header + whole)
        << "HEAD: the GET's header, no body, and the connection goes on";
    close(client);

    const std::string base = "--user user:5712 " + url(keyed, "/notes.txt");
    EXPECT_EQ(curl("-I " + base), curl("-D - -o /dev/null " + base));
}

// ---------------------------------------------------------------------------
// Failed logins counted per client address: 127.0.0.2 guesses on connections
// of its own while 127.0.0.1 logs in; both are loopback.
TEST(WebsrvLoginLimit, AnAddressThatKeepsGuessingIsRefusedWithTheKeyOnly) {
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "login_limit=5" : "without the key");
        running_server server(limited ? "login_limit=5\n" : "");
        write_file(server.process.dir / "root" / "a.txt", "alpha");
        ASSERT_TRUE(server.ready()) << server.process.log();
        const std::string guess =
            "GET /a.txt HTTP/1.1\r\nHost: x\r\n"
            "Authorization: Basic dXNlcjowMDAw\r\n\r\n";  // user:0000
        const std::string anonymous = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
        // The status lines of one connection's answers, and "closed" when it was closed.
        auto exchange = [&](const char* source, const std::string& group, int answers) {
            int fd = connect_to(server.port, source);
            send_all(fd, group);
            std::string got = receive_answers(fd, answers, 2.0) + receive(fd, 1 << 20, 0.3);
            std::string lines;
            for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
                 at = got.find("HTTP/1.1 ", at + 1))
                lines += got.substr(at + 9, 3) + " ";
            if (closed_by_peer(fd, 0.2)) lines += "closed";
            close(fd);
            return lines;
        };
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(exchange("127.0.0.2", guess, 1), "401 ") << "guess " << i;
        const std::string right = "GET /a.txt HTTP/1.1\r\nHost: x\r\n" + basic_auth + "\r\n";
        EXPECT_EQ(exchange("127.0.0.2", right + right, 2), limited ? "403 closed" : "200 200 ");
        EXPECT_EQ(exchange("127.0.0.2", right, 1), limited ? "403 closed" : "200 ");
        EXPECT_EQ(exchange("127.0.0.1", right, 1), "200 ") << "another address is served";
        EXPECT_EQ(websrv_process::count(server.process.log(), "login limit reached\n"),
                  limited ? 1 : 0);

        // Requests without credentials guess nothing, but a connection still
        // has four attempts; with the key it is closed after its first 403.
        std::string six;
        for (int i = 0; i < 6; ++i)
            six += anonymous;
        EXPECT_EQ(exchange("127.0.0.3", six, 6),
                  limited ? "401 401 401 401 403 closed" : "401 401 401 401 403 403 ");
        EXPECT_EQ(exchange("127.0.0.3", right, 1), "200 ");
    }
}

// How fast connections are taken in and answered, and when they are closed.

double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

std::string body_of(const std::string& response) {
    size_t head_end = response.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

// A browser sends an upload's head and its body at once, without waiting for
// "100 Continue": the first receive holds more body than the buffer has room for.
TEST(WebsrvUpload, AHeadThatArrivesWithMoreBodyThanTheBufferHoldsIsStored) {
    running_server server("sizeof_in=4096\nupload=1\n");
    fs::create_directories(server.process.dir / "root");
    ASSERT_TRUE(server.ready()) << server.process.log();
    std::string data(5 * 4096, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    const std::string form =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"form.bin\"\r\n\r\n" +
        data + "\r\n--b--\r\n";
    const std::string put = "PUT /put.bin HTTP/1.1\r\n" + basic_auth +
                            "Content-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    const std::string post = "POST / HTTP/1.1\r\n" + basic_auth +
                             "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\n\r\n" + form;
    for (const std::string& request : {put, post}) {
        EXPECT_EQ(status_lines(server.port, request, 1), std::vector<std::string>{"201 Created"})
            << request.substr(0, request.find("\r\n"));
    }
    EXPECT_TRUE(read_file(server.process.dir / "root" / "put.bin") == data);
    EXPECT_TRUE(read_file(server.process.dir / "root" / "form.bin") == data);
}

// A file named with -c, of the three lines a new user writes, serves an
// ordinary site: any size, HEAD, HTTP/1.0, the system's types, and the
// access log; the same lines beside the executable serve as specified.
TEST(WebsrvModernDefaults, AThreeLineFileServesAnOrdinarySite) {
    websrv_process process;
    const fs::path root = process.dir / "site";
    write_file(root / "style.css", "body{}");
    write_file(root / "big.bin", std::string(2 << 20, 'b'));
    const unsigned short port = free_port();
    write_file(process.dir / "site.cfg", "port=" + std::to_string(port) +
                                             "\nroot=" + root.string() + "\npassword=a-password\n");
    process.start("./websrv", {}, {"-c", "site.cfg"});
    ASSERT_TRUE(process.wait_for_log("server activated")) << process.log();
    const std::string auth = "Authorization: Basic dXNlcjphLXBhc3N3b3Jk\r\n";
    auto ask = [&](const std::string& request) {
        int client = connect_to(port);
        send_all(client, request);
        std::string got = receive_response(client);
        close(client);
        return got;
    };
    EXPECT_EQ(ask("GET /big.bin HTTP/1.1\r\n" + auth + "\r\n").size() > (2u << 20), true);
    EXPECT_NE(ask("HEAD /style.css HTTP/1.0\r\n" + auth + "\r\n").find("Content-Type: text/css"),
              std::string::npos);
    // The log is written at the end of each poll round: the answer may come first.
    EXPECT_TRUE(process.wait_for_log("\"HEAD /style.css HTTP/1.0\""));
    EXPECT_TRUE(holds(process.pid, fs::canonical(root / "style.css").string())) << "kept open";
    const std::string log = process.log();
    for (const char* line : {"wake_on_io=1 (default)", "login_limit=10 (default)",
                             "open_files=64 (default)", "password=(not shown)"}) {
        EXPECT_NE(log.find(std::string("\n////") + line + "\n"), std::string::npos) << line << log;
    }
    EXPECT_EQ(log.find("a-password"), std::string::npos) << "the password stays out of the log";
    EXPECT_TRUE(std::regex_search(log, std::regex("\n127\\.0\\.0\\.1 - user \\[.*\\] \"HEAD "
                                                  "/style\\.css HTTP/1\\.0\" 200 0 \"-\" \"-\"\n")))
        << log;
    EXPECT_EQ(log.find("Authorization"), std::string::npos);
}

// A share without authentication answers only to its own names: a page of
// another site, whose name was made to lead here (DNS rebinding), neither
// reads nor stores anything.
TEST(WebsrvModernDefaults, WithoutAuthenticationOnlyTheServersOwnNamesAreAnswered) {
    websrv_process process;
    write_file(process.dir / "root" / "a.txt", "alpha");
    const unsigned short port = free_port();
    write_file(process.dir / "site.cfg",
               "ip=127.0.0.1\nport=" + std::to_string(port) +
                   "\nroot=root\nlogin=\npassword=\nupload=1\nserver_names=share.example\n");
    process.start("./websrv", {}, {"-c", "site.cfg"});
    ASSERT_TRUE(process.wait_for_log("server activated")) << process.log();
    const std::string at = ":" + std::to_string(port);
    for (auto [host, status] :
         {std::pair{"rebind.attacker.example", "421"}, std::pair{"localhost", "200"},
          std::pair{"127.0.0.1", "200"}, std::pair{"share.example", "200"}}) {
        EXPECT_EQ(
            status_lines(port,
                         "GET /a.txt HTTP/1.1\r\nHost: " + std::string(host) + at + "\r\n\r\n", 1),
            std::vector<std::string>{std::string(status) +
                                     (status[0] == '4' ? " Misdirected Request" : " OK")})
            << host;
    }
    const std::string put = "PUT /planted.html HTTP/1.1\r\nHost: rebind.attacker.example" + at +
                            "\r\nOrigin: http://rebind.attacker.example" + at +
                            "\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(status_lines(port, put, 1), std::vector<std::string>{"421 Misdirected Request"});
    EXPECT_FALSE(fs::exists(process.dir / "root" / "planted.html"));
}

TEST(WebsrvWakeOnIo, AnswersAsSoonAsRequestsArrive) {
    running_server server("wake_on_io=1\n");
    write_file(server.process.dir / "root" / "a.txt", "alpha");
    ASSERT_TRUE(server.ready()) << server.process.log();

    // By default each of these requests waits for the next 100 ms poll.
    int client = connect_to(server.port);
    ASSERT_NE(client, -1);
    auto start = clock::now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(send_all(client, get("/a.txt")));
        ASSERT_EQ(body_of(receive_response(client)), "alpha") << "request " << i;
    }
    EXPECT_LT(seconds_since(start), 1.0);
    close(client);

    // By default one connection is accepted per poll: 50 would take 5 s.
    start = clock::now();
    std::vector<int> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(connect_to(server.port));
        ASSERT_NE(clients.back(), -1);
        ASSERT_TRUE(send_all(clients.back(), get("/a.txt")));
    }
    int served = 0;
    for (int fd : clients) {
        served += body_of(receive_response(fd)) == "alpha";
        close(fd);
    }
    EXPECT_EQ(served, 50);
    EXPECT_LT(seconds_since(start), 1.0);
}

// A header sent alone ahead of a body from the file would wait for the
// client's delayed acknowledgement, about 40 ms an answer.
TEST(WebsrvWakeOnIo, ABodySentFromItsFileFollowsItsHeaderWithoutDelay) {
    running_server server("wake_on_io=1\nlarge_files=1\nsizeof_out=16384\n");
    write_file(server.process.dir / "root" / "m.bin", std::string(48 * 1024, 'm'));
    ASSERT_TRUE(server.ready()) << server.process.log();
    int client = connect_to(server.port);
    const auto start = clock::now();
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(send_all(client, get("/m.bin")));
        ASSERT_EQ(body_of(receive_response(client)).size(), 48u * 1024) << "request " << i;
    }
    EXPECT_LT(seconds_since(start), 1.0) << "40 answers";
    close(client);
}

TEST(WebsrvWakeOnIo, WithoutTheKeyAFreshConnectionWaitsForThePollCadence) {
    running_server server;
    write_file(server.process.dir / "root" / "a.txt", "alpha");
    ASSERT_TRUE(server.ready()) << server.process.log();
    // The head is received in one poll and answered in the next, 100 ms later.
    auto start = clock::now();
    int client = connect_to(server.port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(send_all(client, get("/a.txt")));
    EXPECT_EQ(body_of(receive_response(client)), "alpha");
    EXPECT_GE(seconds_since(start), 0.095);
    close(client);
}

unsigned short local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string node_line(int client, const std::string& event) {
    return "port = " + std::to_string(local_port(client)) + ") " + event + "\n";
}

TEST(WebsrvJobTimeout, ClosesIdleSlowAndStalledConnectionsButNotBusyOnes) {
    struct mode {
        const char* config;
        bool limited;
    };
    for (const mode& m : {mode{"job_timeout=2000\n", true},
                          mode{"job_timeout=2000\nwake_on_io=1\n", true}, mode{"", false}}) {
        SCOPED_TRACE(*m.config ? m.config : "no key: no limit");
        running_server server(std::string("sizeof_out=8388608\n") + m.config);
        write_file(server.process.dir / "root" / "a.txt", "alpha");
        // More than the kernel buffers of both ends can take.
        write_file(server.process.dir / "root" / "big.bin", std::string(6 << 20, 'b'));
        ASSERT_TRUE(server.ready()) << server.process.log();

        auto start = clock::now();
        int idle = connect_to(server.port);
        int half_head = connect_to(server.port);
        int stalled = connect_loopback(server.port, 4096);  // takes in little at a time
        int busy = connect_to(server.port);
        for (int fd : {idle, half_head, stalled, busy})
            ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_all(half_head, "GET /a.txt HTTP/1.1\r\nHost: x\r\n"));
        ASSERT_TRUE(send_all(stalled, get("/big.bin")));

        // A request every 300 ms, for longer than the limit, on one connection.
        while (seconds_since(start) < 4.5) {
            ASSERT_TRUE(send_all(busy, get("/a.txt")));
            ASSERT_EQ(body_of(receive_response(busy)), "alpha");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const websrv_process& process = server.process;
        if (!m.limited) {
            EXPECT_FALSE(closed_by_peer(idle, 0.5));
            EXPECT_FALSE(closed_by_peer(half_head, 0.1));
            EXPECT_EQ(websrv_process::count(process.log(), "aborted_with_timeout"), 0);
            for (int fd : {idle, half_head, stalled, busy})
                close(fd);
            continue;
        }
        EXPECT_TRUE(closed_by_peer(idle, 0.5));
        EXPECT_TRUE(closed_by_peer(half_head, 0.5));
        EXPECT_TRUE(process.wait_for_log(
            node_line(idle, "job _recv finished with result aborted_with_timeout"), 1, 0.5));
        EXPECT_TRUE(process.wait_for_log(
            node_line(half_head, "job _recv finished with result aborted_with_timeout"), 1, 0.5));
        EXPECT_TRUE(process.wait_for_log(
            node_line(stalled, "job _send finished with result aborted_with_timeout"), 1, 0.5));
        for (int fd : {idle, half_head, stalled})
            EXPECT_TRUE(process.wait_for_log(node_line(fd, "disconnected"), 1, 0.5));
        EXPECT_EQ(websrv_process::count(process.log(), "aborted_with_timeout"), 3) << process.log();
        for (int fd : {idle, half_head, stalled, busy})
            close(fd);
    }
}

// Connected a third of the way through a wall-clock second, where a limit
// counted in whole seconds would strike at about 1.7 s.
TEST(WebsrvJobTimeout, AnIdleConnectionIsClosedAtTheLimitNotBefore) {
    for (const char* config : {"job_timeout=2000\n", "job_timeout=2000\nwake_on_io=1\n"}) {
        SCOPED_TRACE(config);
        running_server server(config);
        ASSERT_TRUE(server.ready()) << server.process.log();
        wait_for_wall_clock_fraction(0.3);
        auto start = clock::now();
        int idle = connect_to(server.port);
        ASSERT_NE(idle, -1);
        EXPECT_FALSE(closed_by_peer(idle, 1.9 - seconds_since(start))) << "still open at 1.9 s";
        EXPECT_TRUE(closed_by_peer(idle, 2.5 - seconds_since(start))) << "closed by 2.5 s";
        close(idle);
    }
}

// The server's resident memory in KiB, from /proc.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(WebsrvMemory, IdleConnectionsGiveBackTheBuffersOfLargeAnswers) {
    running_server server("wake_on_io=1\n");  // all answered well within a second
    write_file(server.process.dir / "root" / "big.bin", std::string(1000000, 'b'));
    ASSERT_TRUE(server.ready()) << server.process.log();
    const long before = resident_kib(server.process.pid);
    std::vector<int> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect_to(server.port));
        ASSERT_TRUE(send_all(clients.back(), get("/big.bin")));
        ASSERT_EQ(body_of(receive_response(clients.back())).size(), 1000000u);
    }
    EXPECT_GT(resident_kib(server.process.pid) - before, 8 * 1024)
        << "the answers were resident while they were sent";
    // Given back once each connection has waited a second for its next request.
    long idle = 0;
    auto deadline = clock::now() + std::chrono::seconds(5);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idle = resident_kib(server.process.pid) - before;
    } while (idle > 4 * 1024 && clock::now() < deadline);
    EXPECT_LE(idle, 4 * 1024) << "KiB still resident for 16 idle connections";
    for (int fd : clients)
        close(fd);
}

// ---------------------------------------------------------------------------
// Uploads: what curl sends lands byte for byte, and nothing lands anywhere
// else, not even for a moment under a temporary name.

// Every path under `dir`, relative to it, in order; without those under `except`.
std::vector<std::string> tree(const fs::path& dir, const std::string& except = "") {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        if (except.empty() || name.rfind(except, 0) != 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `size` bytes of every value, the same on every run.
std::string binary_content(size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// The status curl gets for `arguments` sent to `path` with the credentials.
std::string upload_status(const running_server& server, const std::string& arguments,
                          const std::string& path) {
    return curl("--path-as-is --user user:5712 -o /dev/null -w '%{http_code}' " + arguments +
                " 'http://127.0.0.1:" + std::to_string(server.port) + path + "'");
}

TEST(WebsrvUpload, CurlStoresFilesByteForByteAndNothingElseLands) {
    running_server server("upload=1\ndecode_path=1\nupload_max=4194304\n");
    const fs::path& dir = server.process.dir;
    const fs::path root = dir / "root";
    write_file(root / "old.txt", "old");
    write_file(root / "in" / "index.htm", "in");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink("../outside", root / "out");
    const std::string binary = binary_content(3 << 20);
    write_file(dir / "sent" / "binary.bin", binary);
    write_file(dir / "sent" / "small.txt", "small");
    write_file(dir / "sent" / "over.bin", std::string((4 << 20) + 1, 'o'));
    ASSERT_TRUE(server.ready()) << server.process.log();
    const std::vector<std::string> beside = tree(dir, "root/");
    const std::string sent = (dir / "sent").string() + "/";

    EXPECT_EQ(upload_status(server, "-T " + sent + "binary.bin", "/in/put.bin"), "201");
    EXPECT_EQ(upload_status(server, "-F 'f=@" + sent + "binary.bin;filename=form.bin'", "/in/"),
              "201");
    EXPECT_EQ(read_file(root / "in" / "put.bin"), binary);
    EXPECT_EQ(read_file(root / "in" / "form.bin"), binary);
    EXPECT_NE(curl("--user user:5712 -D - -o /dev/null -T " + sent + "small.txt " +
                   "http://127.0.0.1:" + std::to_string(server.port) + "/in/a%20b.txt")
                  .find("\r\nLocation: /in/a%20b.txt\r\n"),
              std::string::npos);

    struct refused_upload {
        std::string arguments;
        const char* path;
        const char* status;
    };
    const std::vector<refused_upload> refused = {
        {"-T " + sent + "small.txt", "/old.txt", "409"},
        {"-F 'f=@" + sent + "small.txt;filename=old.txt'", "/", "409"},
        {"-T " + sent + "small.txt", "/../x", "403"},
        {"-T " + sent + "small.txt", "/%2e%2e/x", "403"},
        {"-T " + sent + "small.txt", "/in/%2e%2e/%2e%2e/x", "403"},
        {"-F 'f=@" + sent + "small.txt;filename=" + dir.string() + "/x'", "/", "400"},
        {"-F 'f=@" + sent + "small.txt;filename=../x'", "/", "400"},
        {"-T " + sent + "small.txt", "/missing/x", "403"},
        {"-F 'f=@" + sent + "small.txt'", "/missing/", "403"},
        {"-T " + sent + "over.bin", "/over.bin", "413"},
        {"-T " + sent + "small.txt", "/out/x", "403"},
        {"-F 'f=@" + sent + "small.txt'", "/out/", "403"},
        {"-T " + sent + "small.txt", "/.hidden", "403"},
        {"-F 'f=@" + sent + "small.txt;filename=.htaccess'", "/", "403"},
    };
    for (const refused_upload& r : refused) {
        EXPECT_EQ(upload_status(server, r.arguments, r.path), r.status)
            << r.arguments << " to " << r.path;
    }

    // Half a body, then the client goes away; and one without credentials,
    // which is answered 401 and whose body is not read.
    int client = connect_to(server.port);
    const std::string gone = node_line(client, "disconnected");
    ASSERT_TRUE(send_all(client, "PUT /half.bin HTTP/1.1\r\n" + basic_auth +
                                     "Content-Length: 200000\r\n\r\n" + binary.substr(0, 100000)));
    ASSERT_TRUE(server.process.wait_for_log("PUT /half.bin")) << server.process.log();
    close(client);
    EXPECT_TRUE(server.process.wait_for_log(gone));
    EXPECT_EQ(
        status_lines(server.port, "PUT /anon.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nnew", 1),
        (std::vector<std::string>{"401 Unauthorized"}));

    EXPECT_EQ(read_file(root / "old.txt"), "old");
    EXPECT_EQ(tree(root),
              (std::vector<std::string>{"in", "in/a b.txt", "in/form.bin", "in/index.htm",
                                        "in/put.bin", "old.txt", "out"}));
    EXPECT_EQ(tree(dir / "outside"), std::vector<std::string>{}) << "nothing through the link";
    EXPECT_EQ(tree(dir, "root/"), beside);
}

// A full disk: a small file system of the test's own, in a mount namespace
// of its own that the server inherits, linked into the root; and a file size
// limit set on the running server, which must fail the write, not end it.
TEST(WebsrvUpload, AFullDiskOrFileSizeLimitIs507AndLeavesNothing) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
    }
    running_server server("upload=1\n");
    const fs::path& dir = server.process.dir;
    const fs::path small = dir / "root" / "small";
    fs::create_directories(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    write_file(dir / "sent" / "512k.bin", binary_content(512 << 10));
    write_file(dir / "sent" / "2m.bin", binary_content(2 << 20));
    ASSERT_TRUE(server.ready()) << server.process.log();
    const rlimit limit{1 << 20, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server.process.pid, RLIMIT_FSIZE, &limit, nullptr), 0);
    const std::string sent = (dir / "sent").string() + "/";

    EXPECT_EQ(upload_status(server, "-T " + sent + "512k.bin", "/small/put.bin"), "507");
    EXPECT_EQ(upload_status(server, "-F f=@" + sent + "512k.bin", "/small/"), "507");
    EXPECT_EQ(upload_status(server, "-T " + sent + "2m.bin", "/limited.bin"), "507");
    EXPECT_TRUE(server.process.alive());
    EXPECT_EQ(tree(small), std::vector<std::string>{});
    EXPECT_EQ(tree(dir / "root"), std::vector<std::string>{"small"});
    server.process.stop();
    umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
