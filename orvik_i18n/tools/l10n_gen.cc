// Turns the message tables (l10n/data/<locale>.json) into the C++ catalogs.
//
//   orvik_l10n_gen OUT_DIR TEMPLATE.json [TABLE.json...]
//
// The template (the English table) defines the keys, their order and, in its
// "@key" entries, the arguments of the parameterised messages. Every other
// table must hold exactly the template's keys. A text is taken literally
// except for "{name}", which stands for the argument of that name; there is no
// other syntax, so quotes and apostrophes need no escaping.
//
// Writes OUT_DIR/app_localizations_keys.inc (the operations of the abstract
// catalog) and, per language, OUT_DIR/app_localizations_<language>.{h,cc}.
// A table whose locale carries a country (zh_TW) becomes a class derived from
// its language's catalog that overrides only the texts that differ.
//
// Any fault in a table stops the build with the file, the key and the reason:
// a catalog that compiled with a missing or broken text would only show it to
// a user of that language.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ordered_json = nlohmann::ordered_json;

// A fault in an input table. The message starts with the table's path, and main prints it and
// returns 1.
struct TableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A parameter of a message. The name serves both as the "{name}" in the texts and as the C++
// parameter name, so it has to be valid as both.
struct Argument {
  std::string name;
  bool isInt = false;
};

// One message as the template declares it. The name finds the text in every table, while cppName
// appears only in the generated code; the two differ for keys that are C++ keywords.
struct Key {
  std::string name;  // as in the tables
  std::string cppName;
  std::vector<Argument> arguments;  // empty for a plain text
  std::string description;
};

// A text cut into literal pieces and argument references, in order.
struct Piece {
  bool isArgument = false;
  std::string text;  // the literal, or the argument's name
};

// One locale's texts after checking. readTable returns only when every template key has a text
// here, so the writers below can use at() without a test of their own.
struct Table {
  std::string path;
  std::string locale;    // "en", "zh_TW"
  std::string language;  // "en", "zh"
  std::map<std::string, std::string> texts;
};

// Used in two ways: a key found here is renamed by cppNameOf, an argument found here is refused by
// readKeys.
const std::set<std::string>& cppKeywords() {
  static const std::set<std::string> words = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
      "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
      "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
      "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
      "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
      "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq"};
  return words;
}

// Accepts a lower-case letter followed by letters and digits. Since "_" is refused, the underscore
// that cppNameOf appends can never collide with another key. The casts matter because the
// character functions are undefined for negative values, which the bytes of UTF-8 text can be.
bool isIdentifier(const std::string& s) {
  if (s.empty() || !(std::islower(static_cast<unsigned char>(s[0])))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// A key that is a C++ keyword ("register") gets a trailing underscore.
std::string cppNameOf(const std::string& key) { return cppKeywords().count(key) ? key + "_" : key; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TableError(path + ": cannot be read");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses a table, refusing a key that stands twice: the JSON reader would
// silently keep the last one.
ordered_json parseTable(const std::string& path) {
  std::string text = readFile(path);
  std::vector<std::string> duplicates;
  std::set<std::string> seen;
  ordered_json::parser_callback_t noteDuplicates = [&](int depth, ordered_json::parse_event_t event,
                                                        ordered_json& parsed) {
    // Depth 1 is the table's own level. Names such as "type" and "description" recur in many
    // nested "@key" objects and must not count as duplicates.
    if (depth == 1 && event == ordered_json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicates.push_back(key);
    }
    return true;
  };
  ordered_json root;
  try {
    root = ordered_json::parse(text, noteDuplicates);
  } catch (const ordered_json::parse_error& e) {
    throw TableError(path + ": not valid JSON: " + e.what());
  }
  if (!root.is_object()) throw TableError(path + ": the table must be one JSON object");
  // Judged only after the whole text has parsed, so broken JSON is reported ahead of a repeated
  // key.
  if (!duplicates.empty()) throw TableError(path + ": key \"" + duplicates.front() + "\" stands more than once");
  return root;
}

// Cuts a text into pieces in one pass: "Hi {name}!" gives the literal "Hi ", the argument "name"
// and the literal "!". Empty literals are not stored, so "{a}{b}" gives just two arguments. Both
// checkText and body use it, so what was checked is cut the same way when code is written.
std::vector<Piece> splitText(const std::string& path, const std::string& key, const std::string& text) {
  std::vector<Piece> pieces;
  std::string literal;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The closing brace of a matched pair is skipped at the end of the loop, so one met here has
    // no partner.
    if (c == '}') throw TableError(path + ": \"" + key + "\": a \"}\" without its \"{\"");
    if (c != '{') {
      literal += c;
      continue;
    }
    size_t end = text.find('}', i + 1);
    if (end == std::string::npos) throw TableError(path + ": \"" + key + "\": a \"{\" without its \"}\"");
    std::string name = text.substr(i + 1, end - i - 1);
    // Also refuses "{}", whose name is empty, and a nested "{a{b}", whose name would be "a{b".
    if (!isIdentifier(name)) throw TableError(path + ": \"" + key + "\": \"{" + name + "}\" is no argument name");
    if (!literal.empty()) pieces.push_back({false, literal});
    literal.clear();
    pieces.push_back({true, name});
    // Stops on the closing brace; the loop's own increment then moves past it.
    i = end;
  }
  if (!literal.empty()) pieces.push_back({false, literal});
  return pieces;
}

// Checks one text against its key: not empty, no control characters, and each declared argument
// used exactly once with no others. body relies on this when it copies argument names into the
// generated code.
void checkText(const std::string& path, const Key& key, const std::string& text) {
  if (text.empty()) throw TableError(path + ": \"" + key.name + "\": the text is empty");
  // Read as unsigned, so the bytes of non-Latin UTF-8 text are 0x80 and above; as negative values
  // they would pass for control characters. cppLiteral does not escape control characters, so a
  // line break let through here would split the generated string literal.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      throw TableError(path + ": \"" + key.name + "\": a line break or another control character; " +
                       "every text is one line (write \\\\n for a visible backslash-n)");
  }
  std::map<std::string, int> uses;
  for (const auto& piece : splitText(path, key.name, text))
    if (piece.isArgument) ++uses[piece.text];
  for (const auto& [name, count] : uses) {
    bool declared = std::any_of(key.arguments.begin(), key.arguments.end(),
                                [&](const Argument& a) { return a.name == name; });
    if (!declared)
      throw TableError(path + ": \"" + key.name + "\": \"{" + name + "}\" is not an argument of this key" +
                       (key.arguments.empty() ? " (it takes none)" : ""));
  }
  // Catches both a translation that dropped an argument, found 0 times, and one that repeats it,
  // found 2 times.
  for (const auto& argument : key.arguments) {
    int count = uses.count(argument.name) ? uses[argument.name] : 0;
    if (count != 1)
      throw TableError(path + ": \"" + key.name + "\": \"{" + argument.name + "}\" must stand exactly once, " +
                       "found " + std::to_string(count));
  }
}

// Builds the key list from the template in two passes. The first takes each key in file order with
// the details from its "@key" entry, if it has one; the second makes sure that no "@key" entry is
// left without its key. File order survives because ordered_json keeps it, and it becomes the
// order of the generated operations.
std::vector<Key> readKeys(const std::string& path, const ordered_json& root) {
  std::vector<Key> keys;
  for (const auto& [name, value] : root.items()) {
    // With a start position of 0 rfind can match only at the beginning, so this is a test for the
    // prefix "@".
    if (name.rfind("@", 0) == 0) continue;
    if (!isIdentifier(name)) throw TableError(path + ": \"" + name + "\" is no key name (lower camel case)");
    if (!value.is_string()) throw TableError(path + ": \"" + name + "\": the text must be a JSON string");
    // An operation with either name would clash with the static member of AppLocalizations that
    // already bears it.
    if (name == "of" || name == "delegate")
      throw TableError(path + ": \"" + name + "\" is taken by the catalog class itself");
    Key key{name, cppNameOf(name), {}, {}};
    auto meta = root.find("@" + name);
    if (meta != root.end()) {
      if (!meta->is_object()) throw TableError(path + ": \"@" + name + "\" must be an object");
      if (auto d = meta->find("description"); d != meta->end() && d->is_string()) key.description = *d;
      if (auto p = meta->find("placeholders"); p != meta->end()) {
        if (!p->is_object()) throw TableError(path + ": \"@" + name + "\": placeholders must be an object");
        for (const auto& [argName, spec] : p->items()) {
          // A keyword is refused here instead of being given an underscore as keys are, because
          // the parameter name must stay equal to the name inside the braces.
          if (!isIdentifier(argName) || cppKeywords().count(argName))
            throw TableError(path + ": \"@" + name + "\": \"" + argName + "\" is no usable argument name");
          // A type that is absent or not a string becomes an empty text, which the next test
          // rejects with the same message as an unknown type.
          std::string type = spec.is_object() && spec.contains("type") && spec["type"].is_string()
                                 ? spec["type"].get<std::string>()
                                 : "";
          if (type != "String" && type != "int")
            throw TableError(path + ": \"@" + name + "\": argument \"" + argName + "\" needs type \"String\" or \"int\"");
          key.arguments.push_back({argName, type == "int"});
        }
      }
    }
    keys.push_back(std::move(key));
  }
  for (const auto& [name, value] : root.items()) {
    // "@@locale" names the table's locale and describes no key, so it is exempt.
    if (name.rfind("@", 0) != 0 || name == "@@locale") continue;
    if (!root.contains(name.substr(1))) throw TableError(path + ": \"" + name + "\" describes no key");
  }
  if (keys.empty()) throw TableError(path + ": the template holds no key");
  return keys;
}

// Checks a table against the template's keys and collects its texts. The template itself goes
// through here too, so the English texts meet the same rules as the translations.
Table readTable(const std::string& path, const ordered_json& root, const std::vector<Key>& keys) {
  Table table;
  table.path = path;
  auto locale = root.find("@@locale");
  if (locale == root.end() || !locale->is_string()) throw TableError(path + ": \"@@locale\" is missing");
  table.locale = *locale;
  // "zh_TW" gives "zh". Without an underscore find returns npos, and substr then takes the whole
  // locale, so "en" stays "en".
  table.language = table.locale.substr(0, table.locale.find('_'));
  if (!isIdentifier(table.language)) throw TableError(path + ": \"" + table.locale + "\" is no locale");

  std::set<std::string> known;
  for (const auto& key : keys) known.insert(key.name);
  // Runs before the texts are read, so that the conversions to std::string below meet only JSON
  // strings. The "@" entries of a translation are skipped unread, since arguments come from the
  // template alone.
  for (const auto& [name, value] : root.items()) {
    if (name.rfind("@", 0) == 0) continue;
    if (!known.count(name)) throw TableError(path + ": \"" + name + "\" is not a key of the template");
    if (!value.is_string()) throw TableError(path + ": \"" + name + "\": the text must be a JSON string");
  }
  // Missing keys are gathered and reported together, unlike the other faults, which stop at the
  // first one.
  std::vector<std::string> missing;
  for (const auto& key : keys) {
    auto it = root.find(key.name);
    if (it == root.end()) {
      missing.push_back(key.name);
      continue;
    }
    checkText(path, key, *it);
    table.texts[key.name] = *it;
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    throw TableError(path + ": " + std::to_string(missing.size()) + " key(s) missing: " + list);
  }
  return table;
}

// Capitalises the first letter of each part, lowers the rest and drops the underscores: "zh_TW"
// becomes AppLocalizationsZhTw, the name that lookupAppLocalizations expects.
std::string className(const std::string& locale) {
  std::string name = "AppLocalizations";
  bool upper = true;
  for (char c : locale) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return name;
}

// Escapes backslashes and quotes only. A backslash followed by "n" in a text therefore comes out
// as two visible characters and not as a line break.
std::string cppLiteral(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Keeps a comment on one line whatever the text holds.
std::string commentText(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Gives the one form shared by declarations and definitions, so that they cannot drift apart. The
// qualifier is empty inside a class and "ClassName::" in a source file. A key "filesLeft" with an
// int argument "count" gives "std::string filesLeft(int count) const".
std::string signature(const Key& key, const std::string& qualifier) {
  if (key.arguments.empty()) return "const std::string& " + qualifier + key.cppName + "() const";
  std::string s = "std::string " + qualifier + key.cppName + "(";
  for (size_t i = 0; i < key.arguments.size(); ++i) {
    if (i) s += ", ";
    s += (key.arguments[i].isInt ? "int " : "const std::string& ") + key.arguments[i].name;
  }
  return s + ") const";
}

// Writes the statements of one operation. A plain text becomes a function-local static, since the
// operation returns a reference that must outlive the call; a message with arguments builds a new
// string piece by piece and returns it by value.
std::string body(const Table& table, const Key& key) {
  const std::string& text = table.texts.at(key.name);
  if (key.arguments.empty()) return "  static const std::string text = " + cppLiteral(text) + ";\n  return text;\n";
  std::string out = "  std::string text;\n";
  for (const auto& piece : splitText(table.path, key.name, text)) {
    if (!piece.isArgument) {
      out += "  text += " + cppLiteral(piece.text) + ";\n";
      continue;
    }
    // Integers need std::to_string: appending an int directly to a std::string would compile and
    // add a single character with that code.
    bool isInt = std::any_of(key.arguments.begin(), key.arguments.end(),
                             [&](const Argument& a) { return a.name == piece.text && a.isInt; });
    out += isInt ? "  text += std::to_string(" + piece.text + ");\n" : "  text += " + piece.text + ";\n";
  }
  return out + "  return text;\n";
}

// Replaces an existing file. A failed opening leaves the stream in a failed state and the output
// does nothing, so the one test at the end covers that case too.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error(path + ": cannot be written");
}

const char* kBanner = "// Generated by orvik_l10n_gen from orvik_i18n/l10n/data; edit the tables there.\n";

// Declares every operation as pure virtual. A concrete catalog that lacks one stays abstract, and
// creating it in lookupAppLocalizations does not compile.
std::string keysInclude(const std::vector<Key>& keys, const Table& english) {
  std::string out = kBanner;
  out += "// Included inside the class AppLocalizations: one operation per message key.\n";
  for (const auto& key : keys) {
    out += "\n";
    if (!key.description.empty()) out += "// " + commentText(key.description) + "\n";
    out += "// " + english.locale + ": \"" + commentText(english.texts.at(key.name)) + "\"\n";
    out += "virtual " + signature(key, "") + " = 0;\n";
  }
  return out;
}

// The tables of one language: the language's own first, then its regional ones.
struct Language {
  std::string code;
  // This and the regional pointers refer to elements of the tables vector in run and are valid
  // only while that vector is neither changed nor destroyed.
  const Table* base = nullptr;
  std::vector<const Table*> regional;
};

// Declares the language's own class with every key and derives each regional class from it. A
// regional text equal to the base text gets no override and is inherited.
std::string languageHeader(const Language& language, const std::vector<Key>& keys) {
  std::string out = kBanner;
  out += "#pragma once\n\n#include \"orvik_i18n/l10n/app_localizations.h\"\n\nnamespace orvik_i18n {\n";
  out += "\nclass " + className(language.base->locale) + " : public AppLocalizations {\n public:\n";
  for (const auto& key : keys) out += "  " + signature(key, "") + " override;\n";
  out += "};\n";
  for (const Table* regional : language.regional) {
    std::string baseClass = className(language.base->locale);
    out += "\n// Overrides the texts in which " + regional->locale + " differs from " + language.base->locale + ".\n";
    out += "class " + className(regional->locale) + " : public " + baseClass + " {\n public:\n";
    for (const auto& key : keys)
      if (regional->texts.at(key.name) != language.base->texts.at(key.name))
        out += "  " + signature(key, "") + " override;\n";
    out += "};\n";
  }
  return out + "\n}  // namespace orvik_i18n\n";
}

// Defines what languageHeader declares. The comparison of regional and base texts must stay the
// same in both, or an override would be declared without a definition or defined without a
// declaration.
std::string languageSource(const Language& language, const std::vector<Key>& keys) {
  std::string out = kBanner;
  out += "#include \"orvik_i18n/l10n/app_localizations_" + language.code + ".h\"\n\n";
  out += "#include <string>\n\nnamespace orvik_i18n {\n";
  auto emit = [&](const Table& table, const Key& key) {
    out += "\n" + signature(key, className(table.locale) + "::") + " {\n" + body(table, key) + "}\n";
  };
  for (const auto& key : keys) emit(*language.base, key);
  for (const Table* regional : language.regional)
    for (const auto& key : keys)
      if (regional->texts.at(key.name) != language.base->texts.at(key.name)) emit(*regional, key);
  return out + "\n}  // namespace orvik_i18n\n";
}

// Reads and checks all tables before writing anything, so a fault in a table leaves the output
// directory as it was. Returns 2 for a wrong call and 0 on success; faults leave as exceptions.
int run(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orvik_l10n_gen OUT_DIR TEMPLATE.json [TABLE.json...]\n";
    return 2;
  }
  std::string outDir = argv[1];
  std::string templatePath = argv[2];
  auto templateRoot = parseTable(templatePath);
  auto keys = readKeys(templatePath, templateRoot);

  std::vector<Table> tables;
  // The template goes first, which is why tables.front() supplies the English texts for the key
  // comments further down.
  tables.push_back(readTable(templatePath, templateRoot, keys));
  for (int i = 3; i < argc; ++i) tables.push_back(readTable(argv[i], parseTable(argv[i]), keys));

  std::map<std::string, Language> languages;
  std::set<std::string> locales;
  // Starts only when the vector is complete, because the addresses taken here would dangle if a
  // later push_back moved the elements.
  for (const auto& table : tables) {
    if (!locales.insert(table.locale).second) throw TableError(table.path + ": locale \"" + table.locale + "\" given twice");
    auto& language = languages[table.language];
    language.code = table.language;
    // "zh" equals its language and becomes the base; "zh_TW" does not and joins the regional
    // tables of "zh".
    if (table.locale == table.language)
      language.base = &table;
    else
      language.regional.push_back(&table);
  }
  // Needs a loop of its own, since a regional table may come before its base on the command line.
  // The writers below dereference base without a test.
  for (const auto& [code, language] : languages)
    if (!language.base)
      throw TableError(language.regional.front()->path + ": a regional table needs the table of \"" + code + "\"");

  writeFile(outDir + "/app_localizations_keys.inc", keysInclude(keys, tables.front()));
  for (const auto& [code, language] : languages) {
    writeFile(outDir + "/app_localizations_" + code + ".h", languageHeader(language, keys));
    writeFile(outDir + "/app_localizations_" + code + ".cc", languageSource(language, keys));
  }
  return 0;
}

}  // namespace

// Turns every standard exception into one line on the error stream and exit code 1, which is how a
// build step learns of the fault.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "orvik_l10n_gen: " << e.what() << "\n";
    return 1;
  }
}
