// A small HTTP source for trying Tovalo: serves the files of one folder on
// 127.0.0.1, whatever the method, so example pipelines have something to ask.
//
//   demo_source [--port 8766] [--dir examples/demo-data] [--bind 127.0.0.1]
//
// GET or POST /prices.json answers with the file prices.json of the folder.
// The request body (Tovalo always sends one) is read and ignored. Paths that
// try to leave the folder are refused.
//
// Pages: where the folder holds no NAME.EXT but NAME-1.EXT, NAME-2.EXT, ...,
// /NAME.EXT?page=N answers with NAME-N.EXT (page 1 without the parameter),
// and names the next page, while there is one, in a Link header field:
//   Link: </NAME.EXT?page=2>; rel="next"
// A page past the last answers 404.
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The comparison is case-sensitive, so .JSON gets the general type at the end.
std::string ContentType(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".xml") return "application/xml";
  if (ext == ".csv") return "text/csv";
  return "application/octet-stream";
}

// The page the query asks for: the value of "page", 1 when there is none;
// 0 for a value that is no page number.
long PageOf(const std::string& query) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind("page=", 0) == 0) {
      const std::string digits = pair.substr(5);
      if (digits.empty() || digits.size() > 6 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
      }
      return std::stol(digits);
    }
    at = end + 1;
  }
  return 1;
}

// NAME-N.EXT beside NAME.EXT.
std::filesystem::path PageFile(const std::filesystem::path& file, long page) {
  return file.parent_path() /
         (file.stem().string() + "-" + std::to_string(page) + file.extension().string());
}

http::response<http::string_body> Answer(const std::filesystem::path& root,
                                         const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(11);
  response.set(http::field::server, "tovalo-demo-source");
  std::string target(request.target());
  const size_t mark = target.find('?');
  const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
  target = target.substr(0, mark);
  std::filesystem::path relative = std::filesystem::path(target).relative_path().lexically_normal();
  bool escapes = relative.empty() || relative.begin()->string() == "..";
  std::filesystem::path file = root / relative;
  if (!escapes && !std::filesystem::is_regular_file(file) &&
      std::filesystem::is_regular_file(PageFile(file, 1))) {
    const long page = PageOf(query);
    if (page > 0) {
      if (std::filesystem::is_regular_file(PageFile(file, page + 1))) {
        response.set(http::field::link, "</" + relative.generic_string() + "?page=" +
                                            std::to_string(page + 1) + ">; rel=\"next\"");
      }
      file = PageFile(file, page);
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (escapes || !std::filesystem::is_regular_file(file) || !in) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain");
    response.body() = "not found\n";
  } else {
    std::stringstream content;
    content << in.rdbuf();
    response.result(http::status::ok);
    response.set(http::field::content_type, ContentType(file));
    response.body() = content.str();
  }
  response.prepare_payload();
  return response;
}

// Runs on a detached thread, so it owns the socket and its own copy of the folder path.
void Serve(tcp::socket socket, std::filesystem::path root) {
  beast::error_code ec;
  // Lives across requests, because a read may already take in bytes of the next one.
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    auto response = Answer(root, request);
    // The answer repeats the client's wish about the connection, and the loop below ends by the
    // same flag.
    response.keep_alive(request.keep_alive());
    http::write(socket, response, ec);
    std::printf("%s %s -> %u\n", std::string(request.method_string()).c_str(),
                std::string(request.target()).c_str(), response.result_int());
    std::fflush(stdout);
    if (ec || !request.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1";
  unsigned short port = 8766;
  std::string dir = "examples/demo-data";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--port") {
      port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else if (option == "--bind") {
      bind = argv[i + 1];
    } else {
      std::cerr << "usage: demo_source [--port N] [--dir FOLDER] [--bind ADDRESS]\n";
      return 2;
    }
  }
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address(bind), port});
    // The port is read back from the acceptor, since with --port 0 the system picks one.
    std::printf("demo source serving %s on http://%s:%u\n", dir.c_str(), bind.c_str(),
                acceptor.local_endpoint().port());
    // Without the flush, a program reading this line through a pipe might not see it while the
    // server runs.
    std::fflush(stdout);
    while (true) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread(Serve, std::move(socket), std::filesystem::path(dir)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "demo_source: " << e.what() << "\n";
    return 1;
  }
}
