/*
 * Checks the arguments of a terminal command against a small table of its options and builds the
 * Turkish help texts. Parsing looks for a request for help first, then walks the arguments once
 * from left to right and throws UsageError at the first one that does not fit. The offered
 * lifetimes come from the caller and appear only in the help; parsing does not compare --days with
 * them.
 */
#include "light/commands.hpp"

#include <algorithm>
#include <charconv>

namespace norv {

namespace {

// The options of each command: the ones that take a value, and the flags.
struct Spec {
  // Names are kept with their dashes, because they are compared with the argument as typed, up to
  // any "=". A name belongs in one list only: flags are looked up first, so a name in both would
  // never take a value.
  std::vector<std::string> valued;
  std::vector<std::string> flags;
  // When set, bare arguments are accepted as files and at least one is required; otherwise a bare
  // argument is an error.
  bool files = false;
};

// "login" and "logout" get the empty Spec, under which any option other than help and any bare
// argument is refused.
Spec spec_of(const std::string& word) {
  if (word == "send") return {{"--days", "--to", "--workspace"}, {"--json", "--quiet", "-q"}, true};
  if (word == "history") return {{}, {"--json"}, false};
  if (word == "token") return {{}, {"--show"}, false};
  return {};
}

bool listed(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

int whole_days(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and takes no "+", and `at != end` refuses leftovers: "7" gives 7,
  // while "7.5", "+7" and a number too large for int all throw. "-3" passes as -3, since the range
  // is not checked here.
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end) {
    throw UsageError("--days bir gün sayısı olmalı: " + text);
  }
  return value;
}

}  // namespace

bool is_terminal_command(const std::string& word) { return listed(TERMINAL_COMMANDS, word); }

TerminalArgs parse_terminal(const std::string& word, const std::vector<std::string>& args) {
  TerminalArgs out;
  out.word = word;
  // A --help anywhere before "--" asks for the help alone.
  for (const auto& arg : args) {
    // Behind "--" a "--help" is a file name, so the search must end here.
    if (arg == "--") break;
    if (is_help(arg)) {
      out.help = true;
      // Returning before the options are looked at lets help work beside wrong arguments and
      // without a file.
      return out;
    }
  }
  const Spec spec = spec_of(word);
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--" is the marker; a second one finds `options_end` set and is taken as a
    // file.
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    // An empty argument and a lone "-" count as bare arguments, not as options.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      if (!spec.files) throw UsageError("Beklenmeyen argüman: " + arg);
      out.files.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Only double-dash options are split, and at the first "=": "--to=a=b" gives "--to" and "a=b".
    // "-q=1" stays whole and ends as an unknown option. "--to=" carries an empty value, which
    // still counts as given, so the next argument is not consumed.
    if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (listed(spec.flags, name)) {
      if (value) throw UsageError(name + " bir değer almaz.");
      // A flag may be repeated without effect. One added to spec_of also needs a line here, or it
      // would be accepted and ignored.
      if (name == "--json") out.json = true;
      if (name == "--quiet" || name == "-q") out.quiet = true;
      if (name == "--show") out.show = true;
      continue;
    }
    if (!listed(spec.valued, name)) throw UsageError("Bilinmeyen seçenek: " + name);
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError(name + " bir değer ister.");
      // The next argument is taken whatever it looks like, even with a leading dash, and `++i`
      // keeps the loop from reading it again as an option or a file.
      value = args[++i];
    }
    if (name == "--days") {
      // The optional tells "not given" from any number, so a second --days is refused even with
      // the same value; --to collects its values instead.
      if (out.days) throw UsageError("--days bir kez verilir.");
      out.days = whole_days(*value);
    } else if (name == "--to") {
      out.to.push_back(*value);
    } else if (name == "--workspace") {
      if (out.workspace) throw UsageError("--workspace bir kez verilir.");
      if (value->empty()) throw UsageError("--workspace bir çalışma alanının adını ya da kimliğini ister.");
      out.workspace = *value;
    }
  }
  // Checked after the walk, because files may follow the options; a wrong option is therefore
  // reported before a missing file.
  if (spec.files && out.files.empty()) throw UsageError("Gönderilecek dosya verilmedi.");
  return out;
}

std::string lifetimes_text(const std::vector<int>& lifetimes) {
  std::string out;
  for (std::size_t i = 0; i < lifetimes.size(); ++i) {
    // The last separator differs: {7, 14, 30} gives "7, 14 veya 30". One entry stands alone, and
    // an empty list gives an empty text.
    if (i > 0) out += i + 1 == lifetimes.size() ? " veya " : ", ";
    out += std::to_string(lifetimes[i]);
  }
  return out;
}

// An empty word stands for the program as a whole: it gives "norvane --help", while "send" gives
// "norvane send --help".
std::string usage_hint(const std::string& word) {
  return "Yardım için: norvane " + (word.empty() ? std::string("--help") : word + " --help");
}

// The statuses at the end are written by hand and must stay in step with the constants in
// exit_status.
std::string program_help() {
  return "Norvane: dosyaları Norvane ile gönderir.\n"
         "\n"
         "Kullanım:\n"
         "  norvane [DOSYA…]              dosyaları pencereye ekler (açık pencere varsa ona verir)\n"
         "  norvane --send DOSYA…         aynısı\n"
         "  norvane send DOSYA… [SEÇENEK] dosyaları pencere açmadan gönderir, bağlantıyı yazar\n"
         "  norvane history [--json]      geçmiş gönderimleri listeler\n"
         "  norvane login                 tarayıcıda giriş yapar ve oturumu saklar\n"
         "  norvane logout                oturumu kapatır\n"
         "  norvane token [--show]        saklı oturum anahtarını yazar (CI gizli değişkeni için)\n"
         "  norvane --register            dosya yöneticisinin menüsüne Norvane'i ekler\n"
         "  norvane --unregister          menüden kaldırır\n"
         "  norvane --help | --version\n"
         "\n"
         "İlk argüman tam olarak bir komut adıysa komuttur: çalışma klasöründeki \"send\" adlı\n"
         "bir dosyayı pencereye eklemek için ./send yazın. Komutun ayrıntısı: norvane KOMUT --help\n"
         "\n"
         "Ortam değişkenleri:\n"
         "  NORV_TOKEN       bu çalıştırmanın oturum anahtarı (CI ve anahtarlığı olmayan sunucular\n"
         "                   için); hiçbir yere yazılmaz\n"
         "  NORV_SERVER_URL  sunucu adresi\n"
         "\n"
         "Komutların çıkış durumları:\n"
         "  0 tamam, 1 başka bir hata, 2 hatalı kullanım, 3 oturum açık değil,\n"
         "  4 dosya okunamadı, 5 sunucu reddetti, 6 sunucuya ulaşılamadı, 130 kesildi\n";
}

// The options described here repeat spec_of by hand, so a change to one needs the other. Only
// "send" uses `lifetimes`; a word without a text of its own falls through to the program's help.
std::string command_help(const std::string& word, const std::vector<int>& lifetimes) {
  if (word == "send") {
    return "Kullanım: norvane send DOSYA… [--days N] [--to ADRES]… [--workspace AD] [--json] [--quiet]\n"
           "\n"
           "Dosyaları pencere açmadan gönderir; bir klasör, altındaki bütün dosyalarla gider.\n"
           "Alıcı verilmezse indirme bağlantısı standart çıktıya yazılır. --to ile dosyalar\n"
           "alıcılara e-postayla gönderilir.\n"
           "\n"
           "  --days N        bağlantının ömrü, gün: " + lifetimes_text(lifetimes) + "\n"
           "                  (verilmezse Ayarlar'daki varsayılan süre)\n"
           "  --to ADRES      alıcının e-posta adresi; birden çok kez verilebilir\n"
           "  --workspace AD  çalışma alanının adı ya da kimliği (verilmezse son gönderimin alanı)\n"
           "  --json          sonucu tek bir JSON nesnesi olarak yazar: link, transferId,\n"
           "                  expiresAt, fileCount, bytes\n"
           "  --quiet, -q     ilerleme satırını göstermez\n"
           "  --              sonraki her argüman dosyadır (\"-\" ile başlasa da)\n"
           "\n"
           "İlerleme satırı yalnız standart hata bir terminalse çizilir; iletiler standart hataya\n"
           "gider. Ctrl-C gönderimi durdurur; aynı komutu yeniden çalıştırmak, aynı aktarımı\n"
           "sunucunun doğrulamadığı parçalardan sürdürür.\n";
  }
  if (word == "history") {
    return "Kullanım: norvane history [--json]\n"
           "\n"
           "Bu hesabın geçmiş gönderimlerini, en yenisi önce listeler (penceredeki Geçmiş).\n"
           "  --json  listeyi bir JSON dizisi olarak yazar\n";
  }
  if (word == "login") {
    return "Kullanım: norvane login\n"
           "\n"
           "Giriş sayfasını tarayıcıda açar ve girişin tamamlanmasını bekler (en çok 15 dakika).\n"
           "Oturum, sistemin anahtarlığında saklanır (Windows: DPAPI, macOS: Anahtar Zinciri,\n"
           "Linux: Gizli Anahtar Hizmeti). Anahtarlığı olmayan bir sunucuda NORV_TOKEN kullanın.\n";
  }
  if (word == "logout") {
    return "Kullanım: norvane logout\n"
           "\n"
           "Saklı oturumu kapatır ve bu makineden siler.\n";
  }
  if (word == "token") {
    return "Kullanım: norvane token [--show]\n"
           "\n"
           "Saklı oturum anahtarını standart çıktıya yazar, örneğin bir CI gizli değişkenine\n"
           "koymak için: norvane token > anahtar.txt\n"
           "Standart çıktı bir terminalse yazmaz; --show ile yazar.\n";
  }
  return program_help();
}

}  // namespace norv
