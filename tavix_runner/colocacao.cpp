/*
 * Moves a finished download out of a console's TEMP folder to its lasting place, or discards it,
 * and keeps the files, the database row, the job's claim and the placeholder ROM in step. Keeping
 * a game finds the TEMP entry that holds the launchable, picks a destination by system and shape,
 * moves it, records it and then releases the claim. Before a copy in TEMP is offered for reuse,
 * its paths are resolved and must stay within the game's own entry. Failures travel inside as
 * exceptions; keeping and looking up copies turn them into an empty result and a log line.
 */
#include "tavix_runner/colocacao.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tavix_core/db.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/janela_download.hpp"

namespace tavix::runner::colocacao {

// For these systems colocar keeps the game as a folder under the item's own name, or in a matching
// skeleton folder, instead of naming it after the placeholder. Entries are in lower case because
// the system's name is lowered before the look-up.
const std::set<std::string> FOLDER_GAME = {"ps4",     "ps5",  "wiiu",    "x360",
                                           "xbox",    "windows", "xbox360", "xboxone"};
// An item with one of these extensions takes the placeholder's name unchanged in install_name.
const std::set<std::string> CONTAINER_EXTS = {".7z", ".rar", ".zip"};
// Adding an extension here allows deletion: when only such files lie beside the launchable,
// colocar moves the launchable out and removes the folder with them in it.
const std::set<std::string> COMPANHEIRAS = {".jpg", ".png", ".sfv", ".md",
                                            ".diz", ".nfo", ".txt", ".url"};

namespace {

std::string minusc(const std::string& s) { return texto::minusculas(s); }

// The result keeps its dot: "DISC1.CUE" gives ".cue", the form in which the sets and comparisons
// here are written.
std::string ext_minuscula(const fs::path& p) {
    return texto::minusculas_ascii(paths::sufixo(p.filename().string()));
}

// What the placement left: the path the store records and what it measures.
struct Colocado {
    // Goes to the store as the game's path. For PS3 it may be an anchor and not the moved item.
    fs::path instalado;
    // What the disk size is taken from: the moved item itself, even when an anchor is recorded.
    fs::path medido;
};

// Nothing but companion files lies in the item besides the launchable, at any depth.
bool so_companheiras_ao_lado(const fs::path& item, const fs::path& lancavel) {
    // Both sides are normalised as text, so "a/./b" equals "a/b"; links are not resolved.
    const fs::path alvo = lancavel.lexically_normal();
    for (const auto& f : paths::varrer(item, true)) {
        if (f.lexically_normal() == alvo) continue;
        // One other file is enough to keep the folder whole. With game.cue as the launchable, a
        // game.bin beside it gives false, and so does a file without extension.
        if (!COMPANHEIRAS.count(ext_minuscula(f))) return false;
    }
    return true;
}

// The launchable relative to the item; none when it lies outside.
std::optional<fs::path> relativo(const fs::path& item, const fs::path& lancavel) {
    // Compares text alone, so it also works for paths that are no longer on disk.
    const fs::path rel = lancavel.lexically_normal().lexically_relative(item.lexically_normal());
    // For the item TEMP/Game, TEMP/Game/bin/a.exe gives bin/a.exe, while TEMP/Other/a.exe gives
    // ../Other/a.exe and is refused. "." means the item is itself the launchable, so there is no
    // inner path either.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel;
}

// Deletes a file or folder inside TEMP; anything that would lead out is left alone.
void apagar_em_temp(const fs::path& temp, const fs::path& p) {
    if (!paths::existe_sem_seguir(p) || !paths::dentro_real(temp, p)) return;
    std::error_code ec;
    // fs::remove takes away a link itself and leaves its target.
    if (paths::e_pasta_real(p)) fs::remove_all(p, ec);
    else fs::remove(p, ec);
    // A failed deletion is only logged, so the rest of a discard goes on.
    if (ec) log("não foi possível apagar " + p.string() + ": " + ec.message());
}

// `p` inside `base` once both are resolved (links followed, parts not there yet taken as
// written); `ou_igual` lets `p` be `base` itself.
bool dentro_resolvido(const fs::path& base, const fs::path& p, bool ou_igual) {
    std::error_code ec;
    // weakly_canonical resolves the part that exists and appends the rest, so a destination not
    // yet made can be tested too.
    const fs::path b = fs::weakly_canonical(fs::absolute(base, ec), ec).lexically_normal();
    if (ec) return false;
    const fs::path q = fs::weakly_canonical(fs::absolute(p, ec), ec).lexically_normal();
    if (ec) return false;
    // Compared by components and not as a string prefix: against /r/TEMP, /r/TEMP2/a gives
    // ../TEMP2/a and is refused, though its text begins alike.
    const fs::path rel = q.lexically_relative(b);
    if (rel.empty() || *rel.begin() == "..") return false;
    return ou_igual || rel != ".";
}

// The top-level TEMP entry that holds `p`, both resolved; none when `p` is not inside TEMP.
std::optional<fs::path> item_resolvido(const fs::path& temp, const fs::path& p) {
    // Passing this test means the relative path is neither empty, "." nor "..", so its first
    // component is a real entry name.
    if (!dentro_resolvido(temp, p, false)) return std::nullopt;
    std::error_code ec;
    const fs::path b = fs::weakly_canonical(fs::absolute(temp, ec), ec).lexically_normal();
    const fs::path q = fs::weakly_canonical(fs::absolute(p, ec), ec).lexically_normal();
    if (ec) return std::nullopt;
    // TEMP/Game/disc1/a.cue gives TEMP/Game.
    return b / *q.lexically_relative(b).begin();
}

std::string texto_de(const std::optional<std::string>& s) { return s.value_or(""); }

// A column that is absent or does not hold text gives an empty string, so callers test for empty
// alone.
std::string coluna_texto(const db::Linha& linha, const char* nome) {
    const auto it = linha.find(nome);
    if (it == linha.end()) return {};
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return {};
}

// The paths a playlist (".m3u": every line that is not blank or a comment) or a disc index
// (".cue": the FILE lines) names, as written.
std::vector<std::string> caminhos_lidos(const fs::path& indice) {
    constexpr std::uintmax_t LIMITE = 1 << 20;  // an index is a few lines
    std::vector<std::string> r;
    // Tested before reading, because getline would take a huge file without line breaks into
    // memory as one line. 1048576 bytes still pass; one more is refused.
    if (paths::tamanho(indice) > LIMITE) {
        throw ErroColocacao(i18n::frase("colocacao.indice_grande", {{"nome", indice.filename().string()}}));
    }
    std::ifstream f(indice, std::ios::binary);
    // Refused rather than read as an empty list, which would let conferir_caminhos_do_jogo accept
    // an index it has not seen.
    if (!f) throw ErroColocacao(i18n::frase("colocacao.indice_ilegivel", {{"nome", indice.filename().string()}}));
    const bool cue = ext_minuscula(indice) == ".cue";
    std::string linha;
    bool primeira = true;
    while (std::getline(f, linha)) {
        // A UTF-8 byte order mark would hide the "#" or FILE at the start of the first line.
        if (primeira && linha.rfind("\xEF\xBB\xBF", 0) == 0) linha.erase(0, 3);
        primeira = false;
        const std::string t = texto::aparar(linha);
        if (t.empty()) continue;
        if (!cue) {
            // A playlist line that starts with the placeholder's text is not a path either.
            if (t[0] == '#' || t.rfind(fakeroms::FAKE_ROM_TEXT, 0) == 0) continue;
            r.push_back(t);
            continue;
        }
        // The length is tested first so that t[4] exists. FILE matches in any case, but a blank
        // must follow: "FILES x" is skipped.
        if (t.size() < 5 || texto::maiusculas_ascii(t.substr(0, 4)) != "FILE" ||
            (t[4] != ' ' && t[4] != '\t'))
            continue;
        std::string resto = texto::aparar(t.substr(5));
        if (resto.empty()) continue;
        if (resto[0] == '"') {
            // For "a b.bin" in quotes followed by BINARY, the closing quote is at 8 and the 7
            // characters after the first quote are taken. Without a closing quote the rest of the
            // line is the name.
            const auto fim = resto.find('"', 1);
            r.push_back(resto.substr(1, fim == std::string::npos ? std::string::npos : fim - 1));
        } else {
            // Unquoted, the name ends at the first blank: game.bin BINARY gives game.bin.
            r.push_back(resto.substr(0, resto.find_first_of(" \t")));
        }
    }
    return r;
}

// Chooses the destination and moves the item there. The cases are tried in order: PS3, folder
// systems, a single file, a folder with one launchable and companions, any other folder. On
// failure it throws, after trying to put back a placeholder it had removed. The database and the
// job's claim are left to the caller.
Colocado colocar(const std::string& sistema, const fs::path& sd, const fs::path& item,
                 const fs::path& lancavel, const std::string& storage_file) {
    const std::string fake = fakeroms::fake_rom_name(sistema, storage_file);
    const fs::path fake_path = paths::juntar_seguro(sd, fake);
    bool fake_apagado = false;
    // Only a plain file that one of the two placeholder checks recognises is removed. A real game
    // under that name stays, and replace_path refuses to write over it.
    if (paths::e_arquivo(fake_path) && !fs::is_symlink(fake_path) &&
        (fakeroms::is_fake(fake_path) || fakeroms::fake_incompleto(fake_path))) {
        fs::remove(fake_path);
        // Remembered so that the handler below restores a placeholder only when this call removed
        // it.
        fake_apagado = true;
    }
    try {
        const std::string sis = minusc(sistema);
        const std::string nome_item = item.filename().string();
        const bool item_pasta = paths::e_pasta_real(item);

        if (sis == "ps3") {
            const std::string radical = paths::radical(fake);
            // A folder takes the placeholder's stem and a file adds its own extension: with the
            // placeholder Game.x, an item abc.iso becomes Game.iso.
            const fs::path dest = paths::juntar_seguro(
                sd, item_pasta ? radical : radical + paths::sufixo(nome_item));
            replace_path(dest, item);
            // Asked for after the move, with the item already at dest. When there is no anchor,
            // dest is recorded.
            auto ancora = prateleira::ancora_ps3(sd, radical, dest);
            return {ancora.value_or(dest), dest};
        }

        if (FOLDER_GAME.count(sis)) {
            fs::path dest;
            std::optional<fs::path> antigo;
            // A skeleton folder that matches the item's name becomes the destination, and its
            // placeholder is the path the gamelist may still name.
            if (auto esq = prateleira::pasta_do_esqueleto(sd, nome_item)) {
                dest = esq->pasta;
                antigo = esq->fake_rom;
            } else {
                dest = paths::juntar_seguro(sd, nome_item);
                // Looked up before replace_path, which deletes a skeleton folder together with the
                // placeholder in it. The system folder's own placeholder path is the last resort.
                if (paths::e_pasta_real(dest)) antigo = prateleira::fake_rom_em(dest);
                if (!antigo) antigo = fake_path;
            }
            // Kept as a relative path because the launchable's old path ends with the move; dest /
            // *rel is where it lies afterwards.
            const auto rel = relativo(item, lancavel);
            replace_path(dest, item);
            // The gamelist entry moves to the new launchable only when the old placeholder is
            // gone; while that path exists, the entry still has its target.
            if (antigo && rel && !paths::existe_sem_seguir(*antigo)) {
                if (prateleira::reapontar_gamelist(sd, *antigo, dest / *rel))
                    log("gamelist reapontado: " + antigo->filename().string() + " -> " +
                        (dest / *rel).filename().string());
            }
            // When the launchable is the item itself or lies outside it, the folder stands in for
            // it.
            int escondidos = prateleira::esconder_lixo_do_jogo(dest, rel ? dest / *rel : dest);
            if (escondidos > 0)
                log("escondidos do ES: " + std::to_string(escondidos) + " em " +
                    dest.filename().string());
            return {dest, dest};
        }

        if (!item_pasta) {
            const fs::path dest = paths::juntar_seguro(sd, install_name(fake, item));
            replace_path(dest, item);
            return {dest, dest};
        }

        // A folder that holds one game file and companions is flattened: the launchable takes the
        // placeholder's exact path and name, extension included.
        if (paths::e_arquivo(lancavel) && relativo(item, lancavel) &&
            so_companheiras_ao_lado(item, lancavel)) {
            replace_path(fake_path, lancavel);
            std::error_code ec;
            // The game is already in place, so a folder that cannot be deleted does not turn the
            // placement into a failure.
            fs::remove_all(item, ec);
            return {fake_path, fake_path};
        }

        // Files that belong together stay in one folder named after the placeholder's stem, so a
        // .cue still finds the .bin it names by a relative path.
        const fs::path dest = paths::juntar_seguro(sd, paths::radical(fake));
        replace_path(dest, item);
        return {dest, dest};
    } catch (...) {
        // The game stays in TEMP: the shelf keeps listing it.
        if (fake_apagado) {
            // An error while restoring is swallowed so that the throw below passes on the original
            // one, which says why the placement failed.
            try {
                fakeroms::ensure_fake_rom(sd, sistema, storage_file);
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace

std::optional<fs::path> pasta_em_temp(const std::string& sistema, const std::string& storage_file) {
    return jobs::detail::pasta_de_trabalho(paths::temp_dir(sistema), storage_file);
}

// The second place a game may have in TEMP, beside its working folder; without a working folder
// there is none.
std::optional<fs::path> pasta_do_disco(const std::string& sistema, const std::string& storage_file) {
    auto pasta = pasta_em_temp(sistema, storage_file);
    if (!pasta) return std::nullopt;
    return jobs::detail::ao_lado(*pasta, " (disco)");
}

// Links are resolved first, so a link in TEMP that leads elsewhere does not count as inside, and
// neither does TEMP itself.
bool em_temp(const std::string& sistema, const fs::path& caminho) {
    // A look-up: TEMP is not made here (a console folder that cannot hold it must not stop
    // the launch of a game on the shelf).
    return dentro_resolvido(paths::system_dir(sistema) / "TEMP", caminho, false);
}

fs::path criar_temp(const std::string& sistema) {
    try {
        return paths::temp_dir(sistema);
    } catch (const fs::filesystem_error& e) {
        // Told as a job's lock that cannot be made is told: the entry in the way (a file, a
        // FIFO or a link where a folder must be, at TEMP or above it) named, and what to do.
        const fs::path temp = paths::system_dir(sistema) / "TEMP";
        // TEMP is named unless the walk below finds a better culprit.
        fs::path entrada = temp;
        const int erro = e.code().value();
        // These two errors mean that an entry on the way is of the wrong kind; with others, such
        // as a denied permission, there is no such entry to look for.
        if (erro == ENOTDIR || erro == EEXIST) {
            // Climbs to the nearest entry that exists. If /roms/ps2 is a file, /roms/ps2/TEMP
            // cannot be examined, the next step finds /roms/ps2, and that is the one named.
            for (fs::path p = temp; !p.empty(); p = p.parent_path()) {
                struct stat st {};
                // lstat looks at a link itself, so a link to nothing is found as the obstacle
                // instead of being passed over.
                if (::lstat(p.c_str(), &st) == 0) {
                    if (!S_ISDIR(st.st_mode)) entrada = p;
                    break;
                }
                // The root is its own parent; without this the loop would not end there.
                if (p == p.parent_path()) break;
            }
        }
        log("pasta TEMP não criada: " + std::string(e.what()));
        throw jobs::JobSemTrava(entrada, erro);
    }
}

// Finds the storage key of the game that owns a path in TEMP. Paths match when they share the same
// top-level TEMP entry, so any file within a game's folder leads to its key.
std::optional<std::string> jogo_do_caminho_em_temp(const std::string& sistema,
                                                   const fs::path& caminho) {
    // Tested before temp_dir, so a path outside TEMP does not cause the folder to be made.
    if (!em_temp(sistema, caminho)) return std::nullopt;
    const fs::path temp = paths::temp_dir(sistema);
    const auto item = item_resolvido(temp, caminho);
    if (!item) return std::nullopt;
    auto mesmo = [&](const std::optional<fs::path>& p) {
        if (!p || p->empty()) return false;
        const auto i = item_resolvido(temp, *p);
        return i && *i == *item;
    };
    // The job's own key first: the download window looks its copy up by it.
    for (const auto& linha : db::consultar(
             "SELECT file, temp_path FROM downloads WHERE system = ? ORDER BY file", {sistema})) {
        const std::string file = coluna_texto(linha, "file");
        const std::string tp = coluna_texto(linha, "temp_path");
        if (file.empty()) continue;
        // A job matches by its recorded path, its working folder or its disc folder, so a row
        // without a recorded path can still be found.
        if (mesmo(tp.empty() ? std::nullopt : std::optional<fs::path>(tp)) ||
            mesmo(pasta_em_temp(sistema, file)) || mesmo(pasta_do_disco(sistema, file)))
            return file;
    }
    // Then the games whose recorded path lies in the same TEMP entry, for copies that no job row
    // leads to.
    for (const auto& jogo : db::games_for_system(sistema)) {
        const std::string real = texto_de(jogo.real_path);
        if (!real.empty() && mesmo(fs::path(real))) return jogo.file;
    }
    return std::nullopt;
}

// Throws unless the launchable, and each path named by a playlist or disc index of the game, stays
// inside the game's own TEMP entry. Returning normally is the approval.
void conferir_caminhos_do_jogo(const std::string& sistema, const std::string& storage_file,
                               const std::optional<fs::path>& baixado, const fs::path& lancavel) {
    const fs::path temp = paths::temp_dir(sistema);
    std::vector<fs::path> itens;
    for (const auto& c : {pasta_em_temp(sistema, storage_file), pasta_do_disco(sistema, storage_file)})
        if (c) itens.push_back(*c);
    if (baixado) {
        // A recorded path outside TEMP has no top-level entry there and adds no candidate.
        if (auto i = item_resolvido(temp, *baixado)) itens.push_back(*i);
    }
    std::optional<fs::path> dono;
    for (const auto& i : itens) {
        // The first candidate that holds the launchable wins. It may be the launchable itself, as
        // with a single file; one that resolves to a place outside TEMP is passed over.
        if (em_temp(sistema, i) && dentro_resolvido(i, lancavel, true)) {
            dono = i;
            break;
        }
    }
    if (!dono) {
        throw ErroColocacao(i18n::frase("colocacao.fora_da_pasta", {{"caminho", lancavel.string()}}));
    }
    std::vector<fs::path> indices;
    if (paths::e_pasta_real(*dono)) {
        // All indexes in the folder are read, not just the launched one, because a playlist can
        // lead to a .cue that names further files.
        for (const auto& f : paths::varrer(*dono, true)) {
            const std::string e = ext_minuscula(f);
            if (e == ".m3u" || e == ".cue") indices.push_back(f);
        }
    } else if (const std::string e = ext_minuscula(*dono); e == ".m3u" || e == ".cue") {
        indices.push_back(*dono);
    }
    for (const auto& indice : indices) {
        for (const auto& lido : caminhos_lidos(indice)) {
            fs::path alvo = lido;
            // Names are relative to the index's folder: in TEMP/Game/a.m3u, ../Other/b.cue means
            // TEMP/Other/b.cue, which is refused.
            if (alvo.is_relative()) alvo = indice.parent_path() / alvo;
            // System calls stop at a zero byte, so a name holding one would be opened as something
            // other than what was compared. A file that is named but absent passes if its place is
            // inside.
            if (lido.find('\0') != std::string::npos || !dentro_resolvido(*dono, alvo, true)) {
                throw ErroColocacao(i18n::frase("colocacao.indice_fora_da_pasta",
                                                {{"nome", indice.filename().string()}, {"caminho", lido}}));
            }
        }
    }
}

fs::path temp_item(const std::string& sistema, const fs::path& lancavel) {
    // The qualifier selects the outer function; the bare name would find this one.
    return runner::temp_item(lancavel, paths::temp_dir(sistema));
}

// With the placeholder Game.zip, x.iso becomes Game.iso, while x.7z or a file without extension
// becomes Game.zip. Extensions are compared in lower case, so GAME.ISO for the placeholder
// Game.iso stays Game.iso.
std::string install_name(const std::string& fake_name, const fs::path& item) {
    const std::string nome = item.filename().string();
    const std::string ext = paths::sufixo(nome);
    const std::string baixa = texto::minusculas_ascii(ext);
    if (baixa.empty() || baixa == texto::minusculas_ascii(paths::sufixo(fake_name)) ||
        CONTAINER_EXTS.count(baixa))
        return fake_name;
    return paths::radical(fake_name) + ext;
}

// Despite the name, real content is not replaced: only a placeholder file or a skeleton folder
// gives way, and anything else at the destination throws before src is touched.
void replace_path(const fs::path& dest, const fs::path& src) {
    if (paths::existe_sem_seguir(dest)) {
        std::error_code ec;
        // symlink_status looks at the link itself. A link at the destination is refused, even one
        // that points to a placeholder.
        const bool link = fs::is_symlink(fs::symlink_status(dest, ec));
        if (!link && paths::e_arquivo(dest) && (fakeroms::is_fake(dest) || fakeroms::fake_incompleto(dest))) {
            fs::remove(dest);
        } else if (!link && importar::so_esqueleto(dest)) {
            fs::remove_all(dest, ec);
        } else {
            throw ErroColocacao(i18n::frase("keep.ja_existe", {{"path", dest.string()}}));
        }
    }
    fs::create_directories(dest.parent_path());
    // rename would silently overwrite an existing file, hence the checks above. It moves within
    // one file system and throws across two, leaving src where it was.
    fs::rename(src, dest);
}

// Places the item without writing the database or releasing the claim, which keep_game does. A
// failure comes out as an exception, not as an empty result.
std::optional<fs::path> finalize_install(const std::string& sistema, const fs::path& system_folder,
                                         const fs::path& item, const fs::path& lancavel,
                                         const std::string& storage_file) {
    return colocar(sistema, system_folder, item, lancavel, storage_file).instalado;
}

// Returns the key under which the catalogue knows the game, which may differ from the one given,
// or none. It logs both cases; callers here fall back to the given key.
std::optional<std::string> chave_do_catalogo(const std::string& sistema,
                                             const std::string& storage_file) {
    auto chave = prateleira::chave_do_catalogo(sistema, storage_file);
    if (chave && *chave != storage_file) {
        log("chave corrigida no registro: " + storage_file + " -> " + *chave);
    } else if (!chave) {
        log(sistema + "/" + storage_file +
            " não está no catálogo: fica no disco sem entrar na lista de instalados");
    }
    return chave;
}

// Places, records, then releases the claim, in that order, so the job stays claimed while its
// files move. On failure it returns none, and fills motivo if the caller passed one.
std::optional<fs::path> keep_game(const std::string& sistema, const std::string& storage_file,
                                  const fs::path& lancavel, i18n::Frase* motivo) {
    try {
        const fs::path sd = paths::system_dir(sistema);
        const fs::path item = temp_item(sistema, lancavel);
        // Only a download is placed: nothing outside TEMP is moved onto the shelf.
        if (!em_temp(sistema, item)) {
            throw ErroColocacao("o que seria guardado está fora do TEMP: " + lancavel.string());
        }
        Colocado c = colocar(sistema, sd, item, lancavel, storage_file);
        const std::string chave = chave_do_catalogo(sistema, storage_file).value_or(storage_file);
        // Stores the size of what was moved together with the path to open, which differ when a
        // PS3 anchor is used.
        db::set_game_installed(sistema, chave, true, prateleira::tamanho_em_disco(c.medido),
                               c.instalado.string());
        // On the shelf: the job's claim ends here (TEMP holds nothing of it any more).
        jobs::largar(sistema, storage_file);
        return c.instalado;
    } catch (const std::exception& e) {
        log("keep erro: " + sistema + "/" + storage_file + ": " + e.what());
        // A copy cleared from TEMP or on a disk taken out is told as such; a refusal of the
        // disk as what refused and what to do, never as the library's own words.
        if (motivo) {
            if (!paths::existe(lancavel)) {
                *motivo = i18n::frase("keep.copy_gone", {{"path", lancavel.string()}});
            } else if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
                // A failed rename carries two paths, and the second, the destination, is the one
                // reported; errors with one path report that one.
                const fs::path entrada = f->path2().empty() ? f->path1() : f->path2();
                *motivo = {e.what(), jobs::detail::causa_da_trava(entrada, f->code().value())};
            } else {
                *motivo = frase_do_erro(e);
            }
        }
    } catch (...) {
        // For exceptions outside the standard hierarchy there is no text to log, and the reason
        // given is a general one.
        log("keep erro: " + sistema + "/" + storage_file);
        if (motivo) *motivo = i18n::frase("common.error");
    }
    return std::nullopt;
}

void discard_game(const std::string& sistema, const std::string& storage_file) {
    // Every step is tried on its own: a store error in one must not keep the fake ROM from
    // coming back, or the catalogue entry would point at nothing.
    auto passo = [&](const char* nome, const auto& f) {
        try {
            f();
        } catch (const std::exception& e) {
            log(std::string("descarte: ") + nome + " falhou: " + e.what());
        }
    };
    const fs::path temp = paths::temp_dir(sistema);
    // A job that another live process began meanwhile (the game opened again) is its own:
    // neither its files nor the game's record are touched.
    bool cancelado = true;
    // The flag starts as true, so an exception in the cancellation is logged and the discard goes
    // on; only an explicit false stops it.
    passo("cancelamento do job", [&] { cancelado = jobs::cancel(sistema, storage_file); });
    if (!cancelado) {
        log("descarte: " + sistema + "/" + storage_file + " está sendo baixado por outro processo; nada foi apagado");
        return;
    }
    // The copies the job's own discard may not know: the extracted folder when the row had
    // no temp path, and a PS3 image opened from a package.
    passo("limpeza do TEMP", [&] {
        if (auto p = pasta_em_temp(sistema, storage_file)) apagar_em_temp(temp, *p);
        if (auto p = pasta_do_disco(sistema, storage_file)) apagar_em_temp(temp, *p);
    });
    passo("registro", [&] {
        const std::string chave = chave_do_catalogo(sistema, storage_file).value_or(storage_file);
        // Runs after the files are gone, under the catalogue's key when there is one.
        db::set_game_installed(sistema, chave, false);
    });
    try {
        extras::apagar_do_jogo(sistema, storage_file);
    } catch (const std::exception& e) {
        log(std::string("extras não apagados: ") + e.what());
    }
    // Last, once the clearing is done, and outside passo, so a failure here reaches the caller.
    fakeroms::ensure_fake_rom(paths::system_dir(sistema), sistema, storage_file);
}

// Returns the file to launch from a finished download in TEMP, or none. Errors, a failed path
// check among them, are logged and count as no copy.
std::optional<fs::path> copia_completa_em_temp(const std::string& sistema,
                                               const std::string& storage_file) {
    try {
        auto job = db::get_download(sistema, storage_file);
        // A job in any other state may have left partial files, so they are not looked at.
        if (!job || job->state != db::STATE_READY) return std::nullopt;
        const fs::path temp = paths::temp_dir(sistema);
        std::optional<fs::path> item;
        for (const auto& candidato :
             {pasta_em_temp(sistema, storage_file), pasta_do_disco(sistema, storage_file)}) {
            if (candidato && paths::existe(*candidato)) {
                item = candidato;
                break;
            }
        }
        if (!item && job->temp_path && !job->temp_path->empty()) {
            fs::path p = *job->temp_path;
            // The recorded path is used only if it still exists and lies in TEMP.
            if (paths::existe(p) && paths::dentro_real(temp, p)) item = p;
        }
        // An unextracted download saved under the storage file's own name (the backup source).
        if (!item && storage_file.find('/') == std::string::npos) {
            const fs::path p = paths::juntar_seguro(temp, storage_file);
            if (paths::existe(p) && paths::dentro_real(temp, p)) item = p;
        }
        if (!item) return std::nullopt;
        // The item may be a folder; this finds the file in it to open, whose existence is then
        // tested again.
        fs::path lancavel = emulators::resolve_rom_path(sistema, *item);
        if (!paths::existe(lancavel)) return std::nullopt;
        std::optional<fs::path> baixado;
        if (job->temp_path && !job->temp_path->empty()) baixado = fs::path(*job->temp_path);
        if (!baixado) baixado = *item;
        // A launchable or an index that leads out of the game's entry throws here, and the copy is
        // treated as absent.
        conferir_caminhos_do_jogo(sistema, storage_file, baixado, lancavel);
        return lancavel;
    } catch (const std::exception& e) {
        log(std::string("cópia em TEMP não conferida: ") + e.what());
        return std::nullopt;
    }
}

std::optional<fs::path> copia_no_disco(const std::string& sistema, const std::string& storage_file) {
    try {
        const std::string chave = chave_do_catalogo(sistema, storage_file).value_or(storage_file);
        auto jogo = db::get_game(sistema, chave);
        if (!jogo || !jogo->real_path || texto::aparar(*jogo->real_path).empty()) return std::nullopt;
        const fs::path real = *jogo->real_path;
        // A game recorded with a path in TEMP is not on the shelf, so this look-up leaves it to
        // copia_completa_em_temp.
        if (!paths::existe(real) || em_temp(sistema, real)) return std::nullopt;
        fs::path lancavel = emulators::resolve_rom_path(sistema, real);
        if (!paths::existe(lancavel)) return std::nullopt;
        return lancavel;
    } catch (const std::exception& e) {
        log(std::string("cópia no disco não conferida: ") + e.what());
        return std::nullopt;
    }
}

// Clears the installed mark of a game whose recorded path the caller found gone. The result tells
// whether the row was cleared, had changed meanwhile, or was left because the claim could not be
// had.
Sumido instalado_sumiu(const std::string& sistema, const std::string& storage_file,
                       const std::string& real_path) {
    try {
        // Claimed before the row is read, so that another runner that claims its jobs cannot
        // shelve the game between the check and the write.
        jobs::reivindicar(sistema, storage_file);
    } catch (const jobs::JobOcupado&) {
        log("registro mantido: outro processo tem o jogo " + sistema + "/" + storage_file);
        return Sumido::de_outro;
    } catch (const jobs::JobSemTrava& e) {
        // Without the claim nobody can tell that no runner is shelving it: the row stays, and
        // the download that follows says why it cannot begin.
        log(std::string("registro mantido: ") + e.what());
        return Sumido::de_outro;
    }
    // Releases the claim on each way out below, exceptions included. The members are references to
    // the caller's strings, which outlive this object. The destructor swallows errors because one
    // leaving it would end the program.
    struct Largar {
        const std::string& sistema;
        const std::string& file;
        ~Largar() {
            try {
                jobs::largar(sistema, file);
            } catch (...) {
            }
        }
    } largar{sistema, storage_file};
    const auto jogo = db::get_game(sistema, storage_file);
    // Read again under the claim: if the path is no longer the one the caller saw missing, the new
    // record stands and is not erased.
    if (!jogo || !jogo->installed || jogo->real_path.value_or("") != real_path) return Sumido::mudou;
    db::set_game_installed(sistema, storage_file, false, 0, std::nullopt);
    // Restored after the row is cleared, so the list has an entry to launch and download again.
    fakeroms::ensure_fake_rom(paths::system_dir(sistema), sistema, storage_file);
    return Sumido::limpo;
}

std::optional<CopiaPronta> reusar_copia_em_temp(const std::string& sistema,
                                                const std::string& storage_file) {
    // Here em_temp is the path of the copy and hides the function of that name.
    auto em_temp = copia_completa_em_temp(sistema, storage_file);
    if (!em_temp) {
        // Shelved since this runner started (another runner finished it meanwhile): opened
        // from the shelf, not fetched again.
        if (auto guardado = copia_no_disco(sistema, storage_file)) return CopiaPronta{*guardado, true};
        return std::nullopt;
    }
    // Also the value that stays if the mode cannot be read, so a store error does not stop the
    // launch.
    std::string modo = db::KEEP_ASK;
    try {
        modo = db::get_keep_mode(sistema);
    } catch (const std::exception& e) {
        log(std::string("modo de guarda não lido: ") + e.what());
    }
    // With any mode but KEEP_TEMP the copy is shelved before it is opened.
    if (modo != db::KEEP_TEMP) {
        // Refused (a real file already holds the name): the game opens from TEMP and after
        // play the keep mode decides again.
        if (keep_game(sistema, storage_file, *em_temp)) {
            // Looked up again from the record, because keep_game returns the installed path, which
            // may be a folder, and this resolves the file to open.
            if (auto guardado = copia_no_disco(sistema, storage_file))
                return CopiaPronta{*guardado, true};
        }
        log("não deu para guardar a cópia em TEMP; o jogo abre de lá");
    }
    // The false tells the caller that the game opens from TEMP.
    return CopiaPronta{*em_temp, false};
}

}  // namespace tavix::runner::colocacao
