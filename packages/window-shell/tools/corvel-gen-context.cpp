// Build step: turns the application's configuration, its grant table, the built page and
// the scripts the shell injects into one C++ source holding the generated context.
//
//   corvel-gen-context --config app.json --grants grants.json --dist <dir>
//       --inject <script.js>... --updater-endpoint <url> --updater-pubkey <key>
//       --namespace corvel::app --out <file.cpp>
//
// Every file under dist is Brotli-compressed into the asset table (sorted by path); the
// SHA-256 of every injected script becomes a script-src source expression.

#include <brotli/encode.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& msg) {
  std::cerr << "corvel-gen-context: " << msg << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(n);
  return out;
}

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

// A C++ string literal of arbitrary bytes; octal escapes are always three digits so no
// escape can swallow the next byte.
void write_bytes_literal(std::ostream& out, const std::string& bytes) {
  static const char* digits = "01234567";
  std::string line;
  out << "\n    \"";
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    char esc[4] = {'\\', digits[(c >> 6) & 7], digits[(c >> 3) & 7], digits[c & 7]};
    out.write(esc, 4);
    if (++col == 40) {
      out << "\"\n    \"";
      col = 0;
    }
  }
  out << "\"";
}

std::string cpp_string(const std::string& s) {
  return json(s).dump();
}

// A key pair for the tests only: kept in the build folder, never in the source tree. The
// public half is written as the updater's public key (base64 of a minisign public-key file),
// the secret half beside it for tests that sign manifests.
std::string test_updater_key(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path pub = dir / "updater-test.pub";
  if (fs::exists(pub)) return read_file(pub);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], key_id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(key_id, sizeof key_id);
  std::string blob = "Ed";
  blob.append(reinterpret_cast<const char*>(key_id), 8);
  blob.append(reinterpret_cast<const char*>(pk), sizeof pk);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", key_id[7 - i]);
  std::string file = std::string("untrusted comment: minisign public key ") + hex + "\n" +
                     base64(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()) + "\n";
  std::string encoded = base64(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  {
    std::ofstream secret(dir / "updater-test.key", std::ios::binary);
    secret.write(reinterpret_cast<const char*>(key_id), 8);
    secret.write(reinterpret_cast<const char*>(sk), sizeof sk);
  }
  std::ofstream(pub, std::ios::binary) << encoded;
  return encoded;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  fs::path config_path, grants_path, dist, out_path;
  std::vector<fs::path> injected;
  std::string endpoint, pubkey, ns = "corvel::app";
  fs::path test_key_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--config")
      config_path = next();
    else if (a == "--grants")
      grants_path = next();
    else if (a == "--dist")
      dist = next();
    else if (a == "--inject")
      injected.emplace_back(next());
    else if (a == "--updater-endpoint")
      endpoint = next();
    else if (a == "--updater-pubkey")
      pubkey = next();
    else if (a == "--updater-test-key-dir")
      test_key_dir = next();
    else if (a == "--namespace")
      ns = next();
    else if (a == "--out")
      out_path = next();
    else
      fail("unknown argument " + a);
  }
  if (config_path.empty() || grants_path.empty() || dist.empty() || out_path.empty())
    fail("--config, --grants, --dist and --out are required");
  if (pubkey.empty() && !test_key_dir.empty()) pubkey = test_updater_key(test_key_dir);
  if (endpoint.empty() || pubkey.empty()) fail("the updater endpoint and public key are required");
  if (!endpoint.starts_with("https://") || !endpoint.ends_with("/osmira/latest.json"))
    fail("the updater endpoint must be an https URL ending in /osmira/latest.json");
  if (pubkey.size() != 152) fail("the updater public key must be 152 base64 characters");

  json config = json::parse(read_file(config_path));
  json grants = json::parse(read_file(grants_path));

  if (!fs::is_regular_file(dist / "index.html")) fail("no index.html in " + dist.string() + " (build the page first)");
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    files["/" + fs::relative(e.path(), dist).generic_string()] = e.path();
  }

  std::ostringstream o;
  o << "// Generated by corvel-gen-context. Do not edit.\n"
    << "#include <corvel/shell/context.hpp>\n#include <span>\n\nnamespace {\n";
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> table;
  std::size_t index = 0;
  for (const auto& [path, file] : files) {
    std::string raw = read_file(file);
    std::string packed = brotli(raw);
    o << "constexpr char kAsset" << index << "[] =";
    write_bytes_literal(o, packed);
    o << ";\n";
    table.emplace_back(path, packed.size(), raw.size());
    ++index;
  }
  o << "const corvel::shell::Asset kAssets[] = {\n";
  index = 0;
  for (const auto& [path, stored, size] : table) {
    o << "    {" << cpp_string(path) << ", reinterpret_cast<const std::uint8_t*>(kAsset" << index << "), " << stored
      << "u, " << size << "u},\n";
    ++index;
  }
  o << "};\n}  // namespace\n\nnamespace " << ns << " {\n\n";
  o << "std::span<const corvel::shell::Asset> embedded_assets() { return kAssets; }\n\n";
  o << "corvel::shell::Context generated_context(std::span<const corvel::shell::Asset> assets) {\n"
    << "  corvel::shell::Context c;\n"
    << "  c.product_name = " << cpp_string(config.at("productName")) << ";\n"
    << "  c.version = " << cpp_string(config.at("version")) << ";\n"
    << "  c.identifier = " << cpp_string(config.at("identifier")) << ";\n"
    << "  c.package_name = " << cpp_string(config.at("packageName")) << ";\n"
    << "  c.page_scheme = " << cpp_string(config.at("pageScheme")) << ";\n"
    << "  c.page_host = " << cpp_string(config.at("pageHost")) << ";\n";
  for (const auto& w : config.at("windows")) {
    o << "  {\n    corvel::shell::WindowConfig w;\n"
      << "    w.label = " << cpp_string(w.at("label")) << ";\n"
      << "    w.url = " << cpp_string(w.at("url")) << ";\n"
      << "    w.title = " << cpp_string(w.at("title")) << ";\n"
      << "    w.width = " << w.at("width").get<int>() << ";\n"
      << "    w.height = " << w.at("height").get<int>() << ";\n"
      << "    w.min_width = " << w.value("minWidth", 0) << ";\n"
      << "    w.min_height = " << w.value("minHeight", 0) << ";\n"
      << "    w.overlay_title_bar = " << (w.value("titleBarStyle", "") == "overlay" ? "true" : "false") << ";\n"
      << "    c.windows.push_back(std::move(w));\n  }\n";
  }
  for (const auto& d : config.at("policy")) {
    o << "  c.policy.push_back({" << cpp_string(d.at(0)) << ", {";
    for (const auto& s : d.at(1)) o << cpp_string(s) << ", ";
    o << "}});\n";
  }
  for (const auto& script : injected)
    o << "  c.script_hashes.push_back(" << cpp_string(sha256_source(read_file(script))) << ");\n";
  // The page's own inline scripts: none are allowed to run unless listed here.
  o << "  c.page_script_hashes.push_back({\"/index.html\", {}});\n";
  json updater = {{"active", true}, {"endpoints", json::array({endpoint})}, {"pubkey", pubkey}};
  o << "  c.plugin_settings = nlohmann::json::parse(" << cpp_string(json({{"updater", updater}}).dump()) << ");\n";
  o << "  c.assets = assets;\n";
  std::size_t granted = 0;
  for (const auto& win : grants.at("windows")) {
    for (const auto& [plugin, commands] : grants.at("commands").items()) {
      for (const auto& cmd : commands) {
        o << "  c.acl.grant(" << cpp_string("plugin:" + plugin + "|" + cmd.get<std::string>()) << ", "
          << cpp_string(win) << ");\n";
        ++granted;
      }
    }
  }
  o << "  return c;\n}\n\n}  // namespace " << ns << "\n";

  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << o.str();
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  std::cout << "corvel-gen-context: " << files.size() << " assets, " << injected.size() << " script hashes, " << granted
            << " grants\n";
  return 0;
}
