// The catalog generator refuses tables that would build a broken catalog, so
// a fault in a translation stops the build instead of reaching a user.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Holds the three shapes a message can have: plain text, one String argument, and two int
// arguments. "register" is there because it is a reserved word in C++ and cannot be used as a
// method name as it stands.
const char* kTemplate = R"({
  "@@locale": "en",
  "title": "Title",
  "greeting": "Hello {name}",
  "@greeting": {"placeholders": {"name": {"type": "String"}}},
  "count": "{done} of {total}",
  "@count": {"placeholders": {"done": {"type": "int"}, "total": {"type": "int"}}},
  "register": "Register"
})";

// status is the exit code, or -1 when the generator did not exit normally, for example when a
// signal ended it. output holds standard output and standard error together.
struct GeneratorRun {
  int status;
  std::string output;
};

// Gives a test its own temporary directory with the template as en.json and an empty out directory
// below it, so no test sees the tables or catalogs of another.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvik_l10n_gen_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir / "out");
    write("en.json", kTemplate);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream closes at the end of the statement, so the file is complete before run()
  // starts the generator. An existing file of that name is replaced.
  void write(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }

  // Passes the output directory first, the template second and then the tables in the order given.
  // Table names are relative to dir.
  GeneratorRun run(const std::vector<std::string>& tables) {
    std::string command = std::string(ORVIK_L10N_GEN) + " " + (dir / "out").string() + " " + (dir / "en.json").string();
    for (const auto& t : tables) command += " " + (dir / t).string();
    // popen hands over standard output alone; without this the reports on standard error would be
    // missing from output.
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    // The pipe is read in pieces of up to 512 bytes until fread returns 0, and closed only after
    // that, so a long report neither blocks the generator nor gets cut off.
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose returns a wait status, not the exit code, hence the macros in the next line.
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  // A file that was not written reads as an empty string, so the searches in it fail as normal
  // expectations.
  std::string read(const std::string& name) {
    std::ifstream in(dir / "out" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
};

TEST_F(Generator, WritesTheCatalogsOfCompleteTables) {
  write("de.json", R"({"@@locale": "de", "title": "Titel", "greeting": "Hallo {name}",
                      "count": "{done} von {total}", "register": "Registrieren"})");
  write("de_CH.json", R"({"@@locale": "de_CH", "title": "Titel", "greeting": "Grüezi {name}",
                         "count": "{done} von {total}", "register": "Registrieren"})");
  auto result = run({"de.json", "de_CH.json"});
  ASSERT_EQ(result.status, 0) << result.output;

  auto keys = read("app_localizations_keys.inc");
  // A plain text is returned by reference; a message with arguments is built per call and returned
  // by value. The types follow the template: String becomes const std::string&, int stays int.
  EXPECT_NE(keys.find("virtual const std::string& title() const = 0;"), std::string::npos);
  EXPECT_NE(keys.find("virtual std::string greeting(const std::string& name) const = 0;"), std::string::npos);
  EXPECT_NE(keys.find("virtual std::string count(int done, int total) const = 0;"), std::string::npos);
  // The underscore keeps the accessor clear of the C++ keyword.
  EXPECT_NE(keys.find("register_()"), std::string::npos);

  // The regional catalog overrides only the text in which it differs.
  auto header = read("app_localizations_de.h");
  // Cuts off the German base class, whose title() would otherwise be found below. If the regional
  // class is missing, find gives npos and substr throws, which fails the test as well.
  auto regional = header.substr(header.find("class AppLocalizationsDeCh : public AppLocalizationsDe"));
  EXPECT_NE(regional.find("greeting("), std::string::npos);
  EXPECT_EQ(regional.find("title("), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "out" / "app_localizations_de.cc"));
  // The template gets a catalog too, although run() was given just the two German tables.
  EXPECT_TRUE(fs::exists(dir / "out" / "app_localizations_en.cc"));
}

// what labels the case in failure messages; reportMentions is a piece of text that the generator's
// report has to contain.
struct BadTable {
  const char* what;
  const char* table;
  const char* reportMentions;
};

TEST_F(Generator, RefusesABrokenTableNamingTheKey) {
  // Each case departs from a complete French table in one point. In the raw strings \n is a JSON
  // escape, so the "line break" title holds a real line break once parsed.
  const BadTable cases[] = {
      {"missing key", R"({"@@locale": "fr", "title": "Titre", "greeting": "Bonjour {name}", "register": "S'inscrire"})",
       "count"},
      {"key the template lacks",
       R"({"@@locale": "fr", "title": "Titre", "greeting": "Bonjour {name}", "count": "{done} sur {total}",
           "register": "S'inscrire", "titel": "Titre"})",
       "titel"},
      {"empty text",
       R"({"@@locale": "fr", "title": "", "greeting": "Bonjour {name}", "count": "{done} sur {total}",
           "register": "S'inscrire"})",
       "title"},
      {"line break",
       R"({"@@locale": "fr", "title": "Ti\ntre", "greeting": "Bonjour {name}", "count": "{done} sur {total}",
           "register": "S'inscrire"})",
       "title"},
      {"argument left out",
       R"({"@@locale": "fr", "title": "Titre", "greeting": "Bonjour", "count": "{done} sur {total}",
           "register": "S'inscrire"})",
       "greeting"},
      {"argument twice",
       R"({"@@locale": "fr", "title": "Titre", "greeting": "Bonjour {name}", "count": "{done} sur {done}",
           "register": "S'inscrire"})",
       "count"},
      {"misspelt argument",
       R"({"@@locale": "fr", "title": "Titre", "greeting": "Bonjour {nom}", "count": "{done} sur {total}",
           "register": "S'inscrire"})",
       "nom"},
      {"placeholder in a plain text",
       R"({"@@locale": "fr", "title": "Titre {name}", "greeting": "Bonjour {name}", "count": "{done} sur {total}",
           "register": "S'inscrire"})",
       "title"},
      {"stray brace",
       R"({"@@locale": "fr", "title": "Titre", "greeting": "Bonjour {name", "count": "{done} sur {total}",
           "register": "S'inscrire"})",
       "greeting"},
      {"key given twice",
       R"({"@@locale": "fr", "title": "Titre", "title": "Autre", "greeting": "Bonjour {name}",
           "count": "{done} sur {total}", "register": "S'inscrire"})",
       "title"},
      {"no locale", R"({"title": "Titre", "greeting": "Bonjour {name}", "count": "{done} sur {total}",
                        "register": "S'inscrire"})",
       "@@locale"},
      {"regional table without its language",
       R"({"@@locale": "fr_CA", "title": "Titre", "greeting": "Bonjour {name}", "count": "{done} sur {total}",
           "register": "S'inscrire"})",
       "fr"},
  };
  for (const auto& c : cases) {
    // All cases use the same file name, so one bad table replaces the last and the faults do not
    // add up.
    write("fr.json", c.table);
    auto result = run({"fr.json"});
    EXPECT_NE(result.status, 0) << c.what;
    EXPECT_NE(result.output.find("fr.json"), std::string::npos) << c.what << ": " << result.output;
    EXPECT_NE(result.output.find(c.reportMentions), std::string::npos) << c.what << ": " << result.output;
  }
}

TEST_F(Generator, TakesQuotesAndBackslashesLiterally) {
  // Nothing is unescaped in a raw string, so JSON sees \" and \\n: quotes, and a backslash
  // followed by the letter n, not a line break.
  write("es.json", R"({"@@locale": "es", "title": "Di \"hola\" \\n 'ya'", "greeting": "Hola {name}",
                      "count": "{done} de {total}", "register": "Registrarse"})");
  auto result = run({"es.json"});
  ASSERT_EQ(result.status, 0) << result.output;
  // The C++ literal needs the same escapes again, so it is spelt like the JSON text; single quotes
  // stay bare.
  EXPECT_NE(read("app_localizations_es.cc").find(R"("Di \"hola\" \\n 'ya'")"), std::string::npos);
}

}  // namespace
