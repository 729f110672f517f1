// The content security policy text, the per-page extension with script
// hashes, the embedded asset table and the build-time packer.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tavrix/shell/asset_table.hpp"
#include "tavrix/shell/csp.hpp"

namespace tavrix::shell {
namespace {

// Made-up hosts given by position, so the test below can spell out the whole policy; two swapped
// entries would show up there under the wrong directive.
const CspHosts kHosts{"fonts.example", "font-files.example", "api.example", "stats.example", "bucket-a.example",
                      "bucket-b.example"};

TEST(Csp, ElevenDirectivesInOrder) {
  // Compares the whole string, so order, spacing and the missing final semicolon all count. The
  // API host appears twice, for https and wss, and the two bucket hosts gain a "*." prefix.
  EXPECT_EQ(content_security_policy(kHosts),
            "default-src 'self'; "
            "script-src 'self' 'wasm-unsafe-eval' blob:; "
            "worker-src 'self' blob:; "
            "style-src 'self' 'unsafe-inline' https://fonts.example; "
            "font-src 'self' data: https://font-files.example; "
            "img-src 'self' data: blob: https:; "
            "media-src 'self' blob: https:; "
            "frame-src 'self' blob: data:; "
            "connect-src 'self' https://api.example wss://api.example https://stats.example "
            "https://*.bucket-a.example https://*.bucket-b.example; "
            "object-src 'none'; "
            "base-uri 'self'");
}

TEST(Csp, BuildHostsAreFilledIn) {
  const auto& h = build_csp_hosts();
  for (auto host : {h.font_styles, h.font_files, h.service_api, h.analytics, h.object_storage_1, h.object_storage_2}) {
    EXPECT_FALSE(host.empty());
    // A space separates sources in a policy, so a host holding one would be read as two.
    EXPECT_EQ(host.find(' '), std::string_view::npos);
  }
  auto p = content_security_policy(h);
  // Eleven directives joined by "; " make ten semicolons.
  EXPECT_EQ(std::count(p.begin(), p.end(), ';'), 10);
  EXPECT_EQ(p.back(), '\'');  // no final semicolon
}

TEST(Csp, PagePolicyExtendsOnlyScriptSrc) {
  const std::array<std::string_view, 2> files{"'sha256-AAA='", "'sha256-BBB='"};
  const std::array<std::string_view, 1> inline_hashes{"'sha256-CCC='"};
  auto base = content_security_policy(kHosts);
  auto page = page_content_security_policy(base, files, inline_hashes);
  // The needle runs from the "; " before script-src to the start of worker-src, so the hashes must
  // sit at the end of script-src, script files before inline ones.
  EXPECT_NE(page.find("; script-src 'self' 'wasm-unsafe-eval' blob: 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='; "
                      "worker-src"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("style-src 'self' 'unsafe-inline' https://fonts.example; "), std::string::npos);
  // Each added hash costs its own length plus one space. Here that is 3 + 3 * 13 = 42 bytes, so
  // nothing else in the policy can have grown.
  EXPECT_EQ(page.size(), base.size() + 3 * 1 + files[0].size() + files[1].size() + inline_hashes[0].size());
  // With no hashes to add, the policy comes back unchanged.
  EXPECT_EQ(page_content_security_policy(base, {}, {}), base);
}

TEST(AssetTable, ServesTheStartPageWithItsPolicy) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.assets.empty());
  // Strictly ascending, which rules out duplicate paths as well as disorder.
  for (std::size_t i = 1; i < table.assets.size(); ++i) EXPECT_LT(table.assets[i - 1].path, table.assets[i].path);
  ASSERT_NE(table.find("/index.html"), nullptr);
  // The lookup itself is exact and its keys start with a slash; the fallback to other pages
  // belongs to serve_asset.
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find("/nope.html"), nullptr);

  const std::string policy = "default-src 'self'; script-src 'self'; object-src 'none'";
  for (std::string_view path : {"/", "/index.html"}) {
    auto page = serve_asset(table, path, policy);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.mime, "text/html");
    EXPECT_NE(page.body.find("<title>Tavrix</title>"), std::string::npos);
    ASSERT_TRUE(page.content_security_policy);
    // Every script file's hash and each inline script's hash, in script-src.
    for (auto h : table.script_hashes) EXPECT_NE(page.content_security_policy->find(h), std::string::npos);
    auto inline_hashes = table.inline_hashes_of("/index.html");
    // Without this check the loop below would pass on an empty list and prove nothing.
    EXPECT_FALSE(inline_hashes.empty());
    for (auto h : inline_hashes) EXPECT_NE(page.content_security_policy->find(h), std::string::npos);
  }
}

// Unknown paths resolve as "{path}.html", "{path}/index.html", then the start
// page, so the application's own routes survive a reload.
TEST(AssetTable, UnknownPathsFallBackToPagesAndThenTheStartPage) {
  const auto embedded = embedded_assets();
  const Asset* page = embedded.find("/index.html");
  const Asset* script = embedded.find("/app.js");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(script, nullptr);
  // The two extra pages borrow the compressed bytes of app.js, so the body's size tells which
  // entry was served. This works only while app.js and index.html differ in size. Entries stay in
  // ascending path order, as in the embedded table.
  const Asset with_start[] = {{"/about.html", script->brotli, script->brotli_size, script->size},
                              {"/docs/index.html", script->brotli, script->brotli_size, script->size},
                              {"/index.html", page->brotli, page->brotli_size, page->size}};
  const AssetTable table{with_start, {}, {}};
  const std::pair<const char*, const char*> cases[] = {
      {"/about", "/about.html"},          {"/docs", "/docs/index.html"},  {"/docs/", "/docs/index.html"},
      {"/settings/profile", "/index.html"}, {"/missing.js", "/index.html"}, {"/about.html", "/about.html"},
  };
  for (auto [path, served] : cases) {
    auto got = serve_asset(table, path, "default-src 'self'");
    EXPECT_EQ(got.status, 200) << path;
    // The type follows the file served, not the path asked for: "/missing.js" is answered with the
    // start page as text/html.
    EXPECT_EQ(got.mime, "text/html") << path;
    const Asset* want = std::string_view(served) == "/index.html" ? page : script;
    EXPECT_EQ(got.body.size(), want->size) << path << " should serve " << served;
    EXPECT_TRUE(got.content_security_policy) << path;
  }
  // Without a start page an unknown path is not found.
  const Asset without_start[] = {{"/about.html", script->brotli, script->brotli_size, script->size}};
  auto missing = serve_asset(AssetTable{without_start, {}, {}}, "/missing.js", "default-src 'self'");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.content_security_policy);
}

TEST(AssetTable, RequestPathsArePercentDecoded) {
  const auto embedded = embedded_assets();
  const Asset* page = embedded.find("/index.html");
  ASSERT_NE(page, nullptr);
  // The start page's bytes under names that a request has to encode.
  const Asset assets[] = {{"/a b/%41.html", page->brotli, page->brotli_size, page->size},
                          {"/caf\xc3\xa9.html", page->brotli, page->brotli_size, page->size}};
  // There is no "/index.html" here, so a path that matches nothing ends in 404 instead of falling
  // back to the start page.
  const AssetTable table{assets, {}, {}};
  // Decoding happens exactly once. "%2541" becomes "%41" and stays so; a second pass would turn it
  // into "A" and miss the entry. "%25%34%31" spells the same three characters. Hex digits count in
  // either case, and a cut-off or non-hex escape finds nothing.
  const std::pair<const char*, int> cases[] = {
      {"/a%20b/%2541.html", 200}, {"/caf%C3%A9.html", 200}, {"/caf%c3%a9.html", 200},
      {"/a b/%41.html", 404},  // "%41" is "A": the raw name is not what was asked for
      {"/a%20b/%25%34%31.html", 200}, {"/a%2", 404}, {"/%", 404}, {"/%zz.html", 404},
  };
  for (auto [path, status] : cases) EXPECT_EQ(serve_asset(table, path, "").status, status) << path;
}

TEST(AssetTable, EveryEntryDecompressesToItsSize) {
  const auto table = embedded_assets();
  for (const auto& a : table.assets) {
    auto body = decompress(a);
    ASSERT_TRUE(body) << a.path;
    // The size field is the length after decompression, not that of the stored bytes.
    EXPECT_EQ(body->size(), a.size);
  }
  // Three bytes that are no brotli stream must give an empty result, not a partial body.
  Asset broken{"/x.js", reinterpret_cast<const std::uint8_t*>("\xff\xff\xff"), 3, 10};
  EXPECT_FALSE(decompress(broken));
}

TEST(AssetTable, MediaTypes) {
  // The last extension decides, so "/x.js.br" is brotli and not a script; a name without one gets
  // the generic binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},   {"/a/b.js", "text/javascript"}, {"/m.mjs", "text/javascript"},
      {"/s.css", "text/css"},         {"/w.wasm", "application/wasm"}, {"/f.woff2", "font/woff2"},
      {"/i.webp", "image/webp"},      {"/x.js.br", "application/x-brotli"}, {"/x.js.gz", "application/gzip"},
      {"/noext", "application/octet-stream"}, {"/site.webmanifest", "application/manifest+json"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(mime_type(path), type) << path;
}

// Reads the file's bytes unchanged. A file that can't be opened gives an empty string, which then
// fails the searches made in it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The packer on a small bundle: keys, script hashes (checked against values
// computed independently) and inline-script hashes per page.
TEST(AssetPack, HashesScriptFilesAndInlineScripts) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tavrix-pack-" + std::to_string(::getpid()));
  // A failed ASSERT returns before the clean-up at the end, so a later process with the same pid
  // could find old files here.
  fs::remove_all(dir);
  fs::create_directories(dir / "bundle" / "sub");
  // The temporary stream closes at the end of the statement, so each file is complete on disk
  // before the packer starts.
  auto write = [&](const fs::path& p, std::string_view text) { std::ofstream(dir / "bundle" / p) << text; };
  write("sub/a.js", "alert(1)");
  write("m.mjs", "document.title=\"ok\"");
  // Edge cases for finding scripts: an upper-case tag, a ">" inside a quoted attribute, a closing
  // tag split across two string literals, and an element whose name merely begins with "script".
  write("page.html",
        "<html><head><script src=\"sub/a.js\"></script><SCRIPT type=\"module\">alert(1)</SCRIPT>"
        "<script data-x='a>b'>\n  var x = \"</scr\" + \"ipt>\";\n</script></head>"
        "<body><scripts>not a script</scripts></body></html>");
  write("plain.html", "<p>no scripts</p>");
  // The page's parser sees LF for CR LF and for a lone CR; so must the hash.
  write("crlf.html", "<script>a();\r\nb();\r\n</script><script>x\ry</script>");
  write("style.css", "p{}");
  // A script tag written inside a comment is no element; the script after it is.
  write("comment.html", "<!-- add a <script> tag here --><script>alert(1)</script><!-- <script>x</script> -->");

  std::string cmd = std::string(TAVRIX_BINARY_DIR) + "/apps/desktop/shell/tavrix-asset-pack " +
                    (dir / "bundle").string() + " " + (dir / "out.cpp").string() + " " + (dir / "out.bin").string() +
                    " 5 > /dev/null";
  // Fatal, since everything below reads what the packer wrote.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string cpp = slurp(dir / "out.cpp");
  // Searched with their quotes, so a key must match as a whole literal and not as part of a longer
  // path.
  for (const char* key : {"\"/comment.html\"", "\"/crlf.html\"", "\"/m.mjs\"", "\"/page.html\"", "\"/plain.html\"", "\"/style.css\"", "\"/sub/a.js\""})
    EXPECT_NE(cpp.find(key), std::string::npos) << key;
  // Script files: a.js and m.mjs.
  const char* file_hashes = "const std::string_view kScriptHashes[] = {\n"
                            "    \"'sha256-MlWKJveT4owdFqPdaPBekTaJDvSHrmh7KvNWratr5qg='\",\n"
                            "    \"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='\",\n};";
  // The second hash is sub/a.js: its text, alert(1), also stands inline in page.html and
  // comment.html, and the same hash returns there. The closing brace in the needle rules out a
  // third entry.
  EXPECT_NE(cpp.find(file_hashes), std::string::npos) << cpp;
  // page.html: two inline scripts (the one with src is not inline); plain.html none.
  EXPECT_NE(cpp.find("{\"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='\", "
                     "\"'sha256-JsKGvaWkBj0LeE+GRtPN9tQX03j2jKH7ecDrBD9rl/w='\", }"),
            std::string::npos)
      << cpp;
  // The two scripts of crlf.html, hashed as "a();\nb();\n" and "x\ny".
  EXPECT_NE(cpp.find("{\"'sha256-fUfan4ZAsRzCQPQzb+fvgBr0p4HvMRAMmjUOTwYdIU4='\", "
                     "\"'sha256-mrneJXaKwXIjXhGbdjYuzdrTOHj+mneSzd2+RyNvmoc='\", }"),
            std::string::npos)
      << cpp;
  // Only the script between the two comments counts; the brace right after its hash shows that the
  // commented-out tags added none.
  EXPECT_NE(cpp.find("kInline0[] = {\"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='\", }"), std::string::npos)
      << cpp;
  // The arrays are numbered over the HTML pages in path order, so adding a page that sorts earlier
  // shifts the numbers here and above. A page without scripts keeps its entry, with a count of 0.
  EXPECT_NE(cpp.find("{\"/comment.html\", std::span<const std::string_view>(kInline0, 1)}"), std::string::npos);
  EXPECT_NE(cpp.find("{\"/crlf.html\", std::span<const std::string_view>(kInline1, 2)}"), std::string::npos);
  EXPECT_NE(cpp.find("{\"/page.html\", std::span<const std::string_view>(kInline2, 2)}"), std::string::npos);
  EXPECT_NE(cpp.find("{\"/plain.html\", std::span<const std::string_view>(kInline3, 0)}"), std::string::npos);
  // Any non-zero status will do for a missing folder. The shell's own error stream is silenced
  // first, which hides the expected complaint.
  EXPECT_EQ(std::system(("exec 2>/dev/null; " + std::string(TAVRIX_BINARY_DIR) +
                         "/apps/desktop/shell/tavrix-asset-pack /nonexistent/folder a b").c_str()) == 0,
            false);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrix::shell
