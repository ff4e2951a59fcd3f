/*
 * Turns the registry tree into text and back. SaveHive renders the tree into memory under HiveLock
 * through WriteKey, Encode and DataText, then writes the file after releasing the lock. LoadHive
 * has ParseHive build a separate tree line by line, each line read through a Cursor, and takes the
 * lock only to install the finished tree. The two directions must stay in step: whatever Encode
 * and DataText write, TakeQuoted, ParsePath and ParseData must read back to the same units and
 * bytes.
 */
#include "emu/registry/hive_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "emu/registry/key.h"
#include "emu/registry/upcase.h"

namespace emu::registry {
namespace {

// The first line of a file must equal this exactly, so changing it makes existing files
// unreadable.
constexpr const char* Magic = "COMX registry hive 1";

bool IsSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// U+20AC takes the three-byte branch and gives E2 82 AC. Encode passes no lone surrogates here.
void AppendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

std::string HexUnit(const char* prefix, char16_t unit) {
    // Room for a prefix of up to three characters, four digits and the NUL.
    char text[8];
    std::snprintf(text, sizeof(text), "%s%04X", prefix, static_cast<unsigned>(unit));
    return text;
}

enum class Escaping { Quoted, Path };

// UTF-8 of `text`; units that are not printable in the chosen form become escapes.
std::string Encode(std::u16string_view text, Escaping escaping) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const char16_t c = text[i];
        // A proper surrogate pair is joined into one code point and both units are consumed: D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00));
            continue;
        }
        // A surrogate that reaches this line has no partner and no valid UTF-8 form, so it is
        // escaped. Control characters are escaped too, which keeps a line break in a name from
        // splitting the line.
        const bool unprintable = c < 0x20 || c == 0x7F || IsSurrogate(c);
        if (escaping == Escaping::Path) {
            // '%' starts an escape in paths, so it is written as %0025. Backslashes stay bare as
            // separators, and ']' needs no escape because the reader takes the bracket at the end
            // of the line as the closing one.
            if (unprintable || c == u'%') {
                out += HexUnit("%", c);
            } else {
                AppendUtf8(out, c);
            }
            continue;
        }
        switch (c) {
            case u'\\': out += "\\\\"; break;
            case u'"': out += "\\\""; break;
            case u'\n': out += "\\n"; break;
            case u'\r': out += "\\r"; break;
            case u'\t': out += "\\t"; break;
            default:
                if (unprintable) {
                    out += HexUnit("\\u", c);
                } else {
                    AppendUtf8(out, c);
                }
        }
    }
    return out;
}

std::string Quote(std::u16string_view text) {
    std::string quoted(1, '"');
    quoted += Encode(text, Escaping::Quoted);
    quoted += '"';
    return quoted;
}

// Drops an odd last byte. DataText notices the loss when it compares the rebuilt bytes with the
// original.
std::u16string Units(const std::vector<uint8_t>& data) {
    std::u16string units;
    for (size_t i = 0; i + 1 < data.size(); i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return units;
}

std::string HexBytes(const std::vector<uint8_t>& data) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < data.size(); i++) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", data[i]);
        out += byte;
    }
    return out;
}

// Meant for at most 8 bytes; with more, the highest ones would be shifted out.
uint64_t LittleEndian(const std::vector<uint8_t>& data) {
    uint64_t number = 0;
    for (size_t i = data.size(); i-- > 0;) number = (number << 8) | data[i];
    return number;
}

// The readable form of a value's data when it gives back exactly these bytes, else hex(type).
std::string DataText(const StoredValue& value) {
    const std::vector<uint8_t>& data = value.data;
    char number[32];
    // A REG_DWORD of any other size falls through to the hex form, which keeps its length.
    if (value.type == REG_DWORD && data.size() == 4) {
        std::snprintf(number, sizeof(number), "dword:%08llx", static_cast<unsigned long long>(LittleEndian(data)));
        return number;
    }
    if (value.type == REG_QWORD && data.size() == 8) {
        std::snprintf(number, sizeof(number), "qword:%016llx", static_cast<unsigned long long>(LittleEndian(data)));
        return number;
    }
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
        const std::u16string units = Units(data);
        const std::u16string text = units.substr(0, units.find(u'\0'));
        // Rebuilds the bytes from the text and uses the readable form only when they match. A
        // REG_SZ of 41 00 has no NUL and would come back as 41 00 00 00, so it is written as
        // hex(1):41 00. Bytes after the NUL, an odd length or empty data fail the test in the same
        // way.
        if (StringBytes(text) == data) return (value.type == REG_SZ ? "sz:" : "expand_sz:") + Quote(text);
    }
    if (value.type == REG_MULTI_SZ) {
        std::vector<std::u16string> strings;
        const std::u16string units = Units(data);
        // Stops at the first empty string, which marks the end of the list. `end` is capped
        // because find returns npos when the last string has no NUL; the comparison below then
        // fails and the value is written as hex.
        for (size_t start = 0; start < units.size() && units[start] != 0;) {
            const size_t end = std::min(units.find(u'\0', start), units.size());
            strings.push_back(units.substr(start, end - start));
            start = end + 1;
        }
        if (MultiStringBytes(strings) == data) {
            std::string text = "multi_sz:";
            for (size_t i = 0; i < strings.size(); i++) {
                if (i > 0) text += ' ';
                text += Quote(strings[i]);
            }
            return text;
        }
    }
    if (value.type == REG_BINARY) return "binary:" + HexBytes(data);
    return "hex(" + std::to_string(value.type) + "):" + HexBytes(data);
}

void WriteKey(std::ostream& out, const Key& key, const std::u16string& path) {
    // Skips the whole subtree, since keys below a volatile key are volatile as well.
    if (key.isVolatile) return;
    out << '[' << Encode(path, Escaping::Path) << "]\n";
    for (const StoredValue& value : key.values) out << Quote(value.name) << '=' << DataText(value) << '\n';
    for (const auto& [folded, subkey] : key.subkeys) WriteKey(out, *subkey, path + u'\\' + subkey->name);
}

// Reading: one line at a time, with a cursor that fails with a reason.
struct Cursor {
    // The cursor only views the text, so the string behind it must outlive the cursor and stay
    // unchanged.
    explicit Cursor(std::string_view text) : line(text) {}

    std::string_view line;
    size_t at = 0;
    std::string error;

    // Keeps the first reason, which is the most precise one, and returns false so that a parser
    // can fail in one statement.
    bool Fail(std::string reason) {
        if (error.empty()) error = std::move(reason);
        return false;
    }
    bool AtEnd() const { return at >= line.size(); }
    bool Take(char c) {
        if (AtEnd() || line[at] != c) return false;
        at++;
        return true;
    }
    void SkipSpaces() {
        while (!AtEnd() && line[at] == ' ') at++;
    }
};

// Accepts fewer digits than the maximum, so "dword:3" is read as 3. Callers allow at most 16
// digits, which fit in 64 bits. After a false return `number` may hold a partial result.
bool HexNumber(std::string_view text, size_t maxDigits, uint64_t* number) {
    if (text.empty() || text.size() > maxDigits) return false;
    *number = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        *number = (*number << 4) | static_cast<uint64_t>(digit);
    }
    return true;
}

// One UTF-8 sequence from the cursor, as UTF-16 units.
bool TakeUtf8(Cursor& cursor, std::u16string* out) {
    // Reads without an end check: callers make sure that at least one byte is left.
    const auto lead = static_cast<unsigned char>(cursor.line[cursor.at++]);
    // The high bits of the lead byte give the number of continuation bytes, 0 to 3; -1 means the
    // byte cannot start a sequence.
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) return cursor.Fail("invalid UTF-8");
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    char32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 0; i < extra; i++) {
        if (cursor.AtEnd() || (static_cast<unsigned char>(cursor.line[cursor.at]) >> 6) != 0x2) {
            return cursor.Fail("invalid UTF-8");
        }
        point = (point << 6) | (static_cast<unsigned char>(cursor.line[cursor.at++]) & 0x3F);
    }
    if (point >= 0x10000) {
        // The reverse of the joining in Encode: 0x1F600 becomes D83D DE00.
        point -= 0x10000;
        *out += static_cast<char16_t>(0xD800 + (point >> 10));
        *out += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
        *out += static_cast<char16_t>(point);
    }
    return true;
}

bool TakeEscapedUnit(Cursor& cursor, std::u16string* out) {
    uint64_t unit;
    if (cursor.at + 4 > cursor.line.size() || !HexNumber(cursor.line.substr(cursor.at, 4), 4, &unit)) {
        return cursor.Fail("bad escape");
    }
    cursor.at += 4;
    *out += static_cast<char16_t>(unit);
    return true;
}

bool TakeQuoted(Cursor& cursor, std::u16string* text) {
    if (!cursor.Take('"')) return cursor.Fail("expected a quoted text");
    // Only a bare quote ends the text: an escaped one is consumed by the backslash branch below
    // before this test can see it.
    while (!cursor.Take('"')) {
        if (cursor.AtEnd()) return cursor.Fail("unterminated quoted text");
        if (!cursor.Take('\\')) {
            if (!TakeUtf8(cursor, text)) return false;
            continue;
        }
        if (cursor.AtEnd()) return cursor.Fail("bad escape");
        const char escaped = cursor.line[cursor.at++];
        switch (escaped) {
            case '\\': *text += u'\\'; break;
            case '"': *text += u'"'; break;
            case 'n': *text += u'\n'; break;
            case 'r': *text += u'\r'; break;
            case 't': *text += u'\t'; break;
            case 'u':
                if (!TakeEscapedUnit(cursor, text)) return false;
                break;
            default: return cursor.Fail("bad escape");
        }
    }
    return true;
}

// Reads to the end of the cursor, so it must be given only the part between the brackets. A
// backslash is an ordinary character here, not an escape.
bool ParsePath(Cursor& cursor, std::u16string* path) {
    while (!cursor.AtEnd()) {
        if (cursor.Take('%')) {
            if (!TakeEscapedUnit(cursor, path)) return false;
        } else if (!TakeUtf8(cursor, path)) {
            return false;
        }
    }
    return true;
}

bool ParseHexBytes(Cursor& cursor, std::vector<uint8_t>* data) {
    cursor.SkipSpaces();
    while (!cursor.AtEnd()) {
        uint64_t byte;
        if (cursor.at + 2 > cursor.line.size() || !HexNumber(cursor.line.substr(cursor.at, 2), 2, &byte)) {
            return cursor.Fail("expected hexadecimal bytes");
        }
        data->push_back(static_cast<uint8_t>(byte));
        cursor.at += 2;
        // Pairs must be separated: "01 02" gives two bytes, while "0102" fails after the first. No
        // digits at all gives empty data, which is valid.
        if (!cursor.AtEnd() && !cursor.Take(' ')) return cursor.Fail("expected hexadecimal bytes");
        cursor.SkipSpaces();
    }
    return true;
}

// `form` is the text between '=' and ':'. `data` must come in empty, because some branches append
// to it; both outputs count only when the result is true.
bool ParseData(Cursor& cursor, std::string_view form, ULONG* type, std::vector<uint8_t>* data) {
    if (form == "dword" || form == "qword") {
        const size_t bytes = form == "dword" ? 4 : 8;
        uint64_t number;
        // Takes the whole rest of the line, so anything after the number fails as a bad digit.
        if (!HexNumber(cursor.line.substr(cursor.at), bytes * 2, &number)) return cursor.Fail("expected a hexadecimal number");
        *type = form == "dword" ? REG_DWORD : REG_QWORD;
        // Lowest byte first: dword:00000003 gives 03 00 00 00.
        for (size_t i = 0; i < bytes; i++) data->push_back(static_cast<uint8_t>(number >> (8 * i)));
        return true;
    }
    if (form == "sz" || form == "expand_sz") {
        std::u16string text;
        if (!TakeQuoted(cursor, &text)) return false;
        if (!cursor.AtEnd()) return cursor.Fail("text after the value");
        *type = form == "sz" ? REG_SZ : REG_EXPAND_SZ;
        *data = StringBytes(text);
        return true;
    }
    if (form == "multi_sz") {
        std::vector<std::u16string> strings;
        for (cursor.SkipSpaces(); !cursor.AtEnd(); cursor.SkipSpaces()) {
            std::u16string text;
            if (!TakeQuoted(cursor, &text)) return false;
            // An empty string would put the closing NUL in the middle of the data and hide the
            // strings after it. Such data is written in the hex form instead.
            if (text.empty()) return cursor.Fail("an empty string in multi_sz");
            strings.push_back(std::move(text));
        }
        *type = REG_MULTI_SZ;
        *data = MultiStringBytes(strings);
        return true;
    }
    if (form == "binary") {
        *type = REG_BINARY;
        return ParseHexBytes(cursor, data);
    }
    if (form.size() > 5 && form.substr(0, 4) == "hex(" && form.back() == ')') {
        const std::string digits(form.substr(4, form.size() - 5));
        // Digits only and at most ten of them, so stoull below can neither throw nor overflow. Ten
        // digits can still exceed a ULONG: 4294967296 is refused by the next check.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 10) {
            return cursor.Fail("bad type number");
        }
        const unsigned long long number = std::stoull(digits);
        if (number > MAXULONG) return cursor.Fail("bad type number");
        *type = static_cast<ULONG>(number);
        return ParseHexBytes(cursor, data);
    }
    return cursor.Fail("unknown value type");
}

bool ParseValue(Cursor& cursor, Key& key) {
    std::u16string name;
    if (!TakeQuoted(cursor, &name)) return false;
    if (!cursor.Take('=')) return cursor.Fail("expected '=' after the value name");
    // The first colon after '=' ends the type; later ones belong to the data, as in "a"=sz:"b:c".
    const size_t colon = cursor.line.find(':', cursor.at);
    if (colon == std::string_view::npos) return cursor.Fail("expected a type and ':'");
    const std::string_view form = cursor.line.substr(cursor.at, colon - cursor.at);
    cursor.at = colon + 1;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
    if (!ParseData(cursor, form, &type, &data)) return false;
    // A name that appears twice under one key, in whatever case, keeps its first place and takes
    // the later data.
    PutValue(key, name, type, std::move(data));
    return true;
}

bool ParseKeyLine(Cursor& cursor, const std::shared_ptr<Key>& root, std::shared_ptr<Key>* key) {
    // The caller has checked both brackets. The path gets a cursor of its own, so its error has to
    // be passed on to the line's cursor.
    Cursor path(cursor.line.substr(1, cursor.line.size() - 2));
    std::u16string text;
    if (!ParsePath(path, &text)) return cursor.Fail(path.error);
    // Drops the leading backslash, as Walk expects; the test for empty text keeps substr within
    // range. `below` views `text`, which must stay alive until the walk is done.
    const std::u16string_view below = std::u16string_view(text).substr(text.empty() ? 0 : 1);
    const bool underRegistry = !text.empty() && text[0] == u'\\' && Fold(below.substr(0, below.find(u'\\'))) == u"REGISTRY";
    // Creates missing parents, so a file may name a key without listing those above it. A key that
    // already exists is reused and its values are added to.
    WalkResult found = underRegistry ? Walk(root, below, Create::All, false) : WalkResult{STATUS_OBJECT_NAME_INVALID, nullptr};
    if (found.key == nullptr) return cursor.Fail("not a registry key path");
    *key = found.key;
    return true;
}

// Reads a whole hive file into a new tree; false with "line N: reason" in `error`.
std::shared_ptr<Key> ParseHive(std::istream& in, std::string* error) {
    std::shared_ptr<Key> root = NewNamespaceRoot();
    // These keys are never in a saved file, so the new tree gets them before the first line is
    // read.
    AddVolatileKeys(root);
    std::shared_ptr<Key> key;
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        number++;
        // getline leaves the '\r' of a CRLF line in place; without this the first line would not
        // match and ']' would not be last.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Cursor cursor(line);
        bool good = true;
        if (number == 1) {
            // Checked before comments and blank lines are skipped, so neither may stand above it.
            good = line == Magic || cursor.Fail("not a COMX registry hive");
        } else if (line.empty() || line[0] == '#') {
            continue;
        } else if (line[0] == '[') {
            good = (line.size() >= 2 && line.back() == ']') ? ParseKeyLine(cursor, root, &key) : cursor.Fail("expected ']'");
        } else {
            // Values go to the key of the latest bracket line.
            good = key != nullptr ? ParseValue(cursor, *key) : cursor.Fail("a value before any key");
        }
        if (!good) {
            *error = "line " + std::to_string(number) + ": " + cursor.error;
            return nullptr;
        }
    }
    // Reaching the end of the file does not set bad(), only a real read error does. An empty file
    // never enters the loop and leaves `number` at 0.
    if (in.bad() || number == 0) {
        *error = in.bad() ? "read error" : "not a COMX registry hive";
        return nullptr;
    }
    return root;
}

}  // namespace

bool SaveHive(const std::string& file, std::string* error) {
    std::ostringstream text;
    text << Magic << '\n';
    {
        // Held only while the tree is turned into text, so slow file work does not block registry
        // calls.
        std::lock_guard<std::mutex> guard(HiveLock());
        const std::shared_ptr<Key> root = HiveRoot();
        // The root has no name and no line of its own; the paths start with its subkeys.
        for (const auto& [folded, top] : root->subkeys) WriteKey(text, *top, u'\\' + top->name);
    }
    const std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text.str();
        // Close before testing: buffered data may fail to reach the file only now, and the stream
        // then reports it.
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            *error = "cannot write " + temporary;
            return false;
        }
    }
    // Up to here `file` has not been touched, so an earlier failure costs only the temporary file.
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        std::remove(temporary.c_str());
        *error = "cannot replace " + file;
        return false;
    }
    return true;
}

bool LoadHive(const std::string& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "cannot open " + file;
        return false;
    }
    std::string reason;
    // Parsing works on a tree nobody else can see, so a bad line on the way leaves the current
    // hive as it was.
    std::shared_ptr<Key> root = ParseHive(in, &reason);
    if (root == nullptr) {
        *error = file + ": " + reason;
        return false;
    }
    std::lock_guard<std::mutex> guard(HiveLock());
    // Marks the keys of the replaced hive as deleted, so handles opened before the load do not
    // carry over to the new tree.
    InstallHive(std::move(root));
    return true;
}

}  // namespace emu::registry
