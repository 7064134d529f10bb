// The games-folder move: killed at each of its steps (in a child run of this binary) and
// then recovered as the next start does, on one disk and across disks; a full disk; a file
// written into the library while it is copied; what is refused while a move runs; markers
// that may not be acted on; and an old folder that cannot be deleted to the end.
#include "tavix_core/mudanca.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tavix_core/coletaneas.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/partidas.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/sync.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/imutavel.hpp"
#include "tests/support/parada.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace lx = plataforma::linux;

namespace {

// The library every case moves: files in nested folders and a link between consoles.
const std::vector<std::pair<std::string, std::string>> BIBLIOTECA = {
    {"snes/a.sfc", "rom a"},
    {"snes/gamelist.xml", "<gameList/>"},
    {"n64/sub/b.z64", "rom b, maior"},
    {"psx/c.cue", "FILE c.bin"},
};

// A folder on another file system (a tmpfs), removed at the end.
struct OutroDisco {
    fs::path p;
    OutroDisco() {
        char modelo[] = "/dev/shm/tavix-mudanca-XXXXXX";
        if (::mkdtemp(modelo)) p = modelo;
    }
    ~OutroDisco() {
        std::error_code ec;
        if (!p.empty()) fs::remove_all(p, ec);
    }
};

fs::path velha_de(const fs::path& de) { return de.parent_path() / (de.filename().string() + mudanca::SUFIXO_VELHA); }
fs::path copia_de(const fs::path& para) {
    return para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA);
}

// What the library holds, as a marker at "copiado" records it: its files, its folders
// (snes, n64, n64/sub, psx) and its link, and the size of its files.
nlohmann::json contagem_da_biblioteca() {
    std::int64_t bytes = 0;
    for (const auto& [nome, conteudo] : BIBLIOTECA) bytes += static_cast<std::int64_t>(conteudo.size());
    return {{"arquivos", static_cast<std::int64_t>(BIBLIOTECA.size()) + 4 + 1}, {"bytes", bytes}};
}

// A copy of `de` at `para` as the move makes it: links as links, files with their times.
void copiar_como_a_mudanca(const fs::path& de, const fs::path& para) {
    fs::copy(de, para, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& e : fs::recursive_directory_iterator(de))
        if (e.is_regular_file() && !e.is_symlink())
            fs::last_write_time(para / fs::relative(e.path(), de), fs::last_write_time(e.path()));
}

// The message of a move that waits for `pasta` to be back.
std::string esperando(const fs::path& pasta) {
    return "Uma mudança interrompida da pasta dos jogos não pode ser concluída nem desfeita: a pasta " +
           pasta.string() +
           " não foi encontrada. Se ela fica num disco removível, conecte-o e abra o TAVIX de novo. Se ela foi "
           "renomeada, devolva o nome dela. Enquanto isso, você pode escolher outra pasta dos jogos nas "
           "configurações; nada será apagado.";
}

// A random token written in the folder `p`, as the move names a folder it acts on.
std::string ficha_em(const fs::path& p) {
    static std::mt19937_64 gerador{std::random_device{}()};
    std::string t;
    for (int i = 0; i < 32; ++i) t += "0123456789abcdef"[gerador() % 16];
    teste::escrever_arquivo(p / mudanca::ARQUIVO_FICHA, t);
    return t;
}

// The token a move from `de` to `para` writes in its old folder as it begins (the folder
// `para` lies in is made).
nlohmann::json prova(const fs::path& de, const fs::path& para) {
    fs::create_directories(para.parent_path());
    return {{"ficha_de", ficha_em(de)}};
}

void gravar_marcador(const nlohmann::json& j) {
    teste::escrever_arquivo(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR, j.dump());
}

// Every regular file below `pasta`, by its path relative to it.
std::vector<std::string> arquivos_em(const fs::path& pasta) {
    std::vector<std::string> r;
    for (const auto& e : fs::recursive_directory_iterator(pasta))
        if (e.is_regular_file()) r.push_back(fs::relative(e.path(), pasta).string());
    std::sort(r.begin(), r.end());
    return r;
}

// A command's output; none when it fails.
std::optional<std::string> saida_de(const std::vector<std::string>& argv) {
    lx::OpcoesProcesso op;
    op.argv = argv;
    try {
        const auto r = lx::executar(op, std::chrono::seconds(60), std::chrono::seconds(1));
        if (!r.termino.sucesso()) return std::nullopt;
        return r.saida;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A disk of its own: an ext4 image on a loop device, mounted at `ponto` (in a mount namespace
// of this process's own). Taken out, its mount folder is left empty; plugged back under
// another loop device, the same files have another device number, as a USB disk read as
// another device after a reboot. ext4 hands a freed inode number to the next folder made.
// The only thing a stop may leave on a disk that was out at the next start: the copy's folder,
// made before its token was recorded, empty but for at most that token (the next move to that
// place removes it). Removed here when it is that; answers whether it was.
bool tirar_copia_vazia(const fs::path& copia) {
    if (!paths::e_pasta_real(copia)) return false;
    for (const auto& e : fs::directory_iterator(copia))
        if (e.path().filename() != mudanca::ARQUIVO_FICHA) return false;
    fs::remove_all(copia);
    return true;
}

// The same with `tipo` "btrfs" (128 MiB, its smallest size) or "exfat" (mounted through FUSE
// where the kernel has no exFAT of its own).
class Disco {
public:
    Disco(std::string tipo, fs::path imagem, fs::path ponto)
        : tipo_(std::move(tipo)), imagem_(std::move(imagem)), ponto_(std::move(ponto)) {}
    ~Disco() {
        ::umount2(ponto_.c_str(), MNT_DETACH);
        if (!loop_.empty()) saida_de({"losetup", "-d", loop_});
    }
    Disco(const Disco&) = delete;
    Disco& operator=(const Disco&) = delete;

    // An empty file system, mounted. Empty when it worked, else what failed.
    std::string criar() {
        { std::ofstream(imagem_, std::ios::binary); }
        fs::resize_file(imagem_, (tipo_ == "btrfs" ? 128 : 16) * 1024 * 1024);
        std::vector<std::string> mkfs = {"mkfs." + tipo_};
        if (tipo_ == "ext4") mkfs.insert(mkfs.end(), {"-q", "-F"});
        if (tipo_ == "btrfs") mkfs.insert(mkfs.end(), {"-q", "-f"});
        mkfs.push_back(imagem_.string());
        if (!saida_de(mkfs)) return "mkfs." + tipo_ + " falhou";
        fs::create_directories(ponto_);
        if (!ligar()) return "losetup falhou";
        return montar() ? "" : std::string("mount falhou: ") + std::strerror(errno);
    }
    bool montar() {
        if (tipo_ == "exfat" && !nucleo_tem_exfat())
            return saida_de({"mount.exfat-fuse", loop_, ponto_.string()}).has_value();
        return ::mount(loop_.c_str(), ponto_.c_str(), tipo_.c_str(), 0, nullptr) == 0;
    }
    static bool nucleo_tem_exfat() {
        std::ifstream f("/proc/filesystems");
        for (std::string l; std::getline(f, l);)
            if (l.ends_with("\texfat")) return true;
        return false;
    }
    bool tirar() { return ::umount2(ponto_.c_str(), 0) == 0; }
    // Plugged back under another loop device: the new one is attached while the old one
    // still is, so it cannot get the old number.
    bool religar() {
        const std::string antigo = loop_;
        if (!ligar() || !montar()) return false;
        return saida_de({"losetup", "-d", antigo}).has_value();
    }
    std::uint64_t dispositivo() const {
        struct stat st {};
        return ::stat(ponto_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
    }

private:
    bool ligar() {
        auto s = saida_de({"losetup", "-f", "--show", imagem_.string()});
        if (!s) return false;
        while (!s->empty() && (s->back() == '\n' || s->back() == ' ')) s->pop_back();
        loop_ = *s;
        return loop_.starts_with("/dev/loop");
    }
    std::string tipo_;
    fs::path imagem_;
    fs::path ponto_;
    std::string loop_;
};

class Mudanca : public teste::InstalacaoTemporaria {
protected:
    fs::path padrao() const { return paths::DEFAULT_ROMS_DIR; }

    // Back to a library at the default place, with no setting, no link and no destination.
    void do_zero(const fs::path& para) {
        std::error_code ec;
        fs::remove_all(padrao(), ec);
        fs::remove_all(para, ec);
        fs::remove_all(para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA), ec);
        fs::remove_all(padrao().parent_path() / (padrao().filename().string() + mudanca::SUFIXO_VELHA), ec);
        db::set_setting("roms_dir", "");
        // No record of an earlier case.
        for (const auto& e : fs::directory_iterator(paths::DATA_DIR))
            if (e.path().filename().string().starts_with("mudanca_pasta.")) fs::remove(e.path());
        for (const auto& [nome, bytes] : BIBLIOTECA) teste::escrever_arquivo(padrao() / nome, bytes);
        fs::create_directory_symlink("snes", padrao() / "atalho");
    }

    // Whole: every file with its bytes, and the link as a link.
    static void inteira(const fs::path& pasta) {
        for (const auto& [nome, bytes] : BIBLIOTECA) {
            ASSERT_TRUE(fs::is_regular_file(pasta / nome)) << pasta / nome;
            EXPECT_EQ(teste::ler_arquivo(pasta / nome), bytes) << pasta / nome;
        }
        ASSERT_TRUE(fs::is_symlink(pasta / "atalho"));
        EXPECT_EQ(fs::read_symlink(pasta / "atalho"), "snes");
    }

    // The library whole in `onde` and nowhere else, the setting naming it, and nothing of
    // the move left behind. With `sobra_antiga`, the old folder's aside name holds what an
    // earlier move left there ("snes/velho.sav"), untouched.
    void so_em(const fs::path& onde, const fs::path& de, const fs::path& para, bool sobra_antiga = false) {
        inteira(onde);
        const fs::path outra = onde == para ? de : para;
        if (onde == para && de == padrao()) {
            ASSERT_TRUE(fs::is_symlink(padrao()));
            EXPECT_EQ(fs::read_symlink(padrao()), para);
        } else {
            EXPECT_FALSE(paths::existe_sem_seguir(outra)) << outra;
        }
        EXPECT_TRUE(fs::equivalent(paths::roms_dir(), onde)) << paths::roms_dir();
        if (onde == para) {
            EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        }
        EXPECT_FALSE(fs::exists(para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA)));
        if (sobra_antiga) {
            EXPECT_EQ(arquivos_em(velha_de(de)), std::vector<std::string>{"snes/velho.sav"});
            EXPECT_EQ(teste::ler_arquivo(velha_de(de) / "snes" / "velho.sav"), "antigo");
            EXPECT_FALSE(paths::existe_sem_seguir(velha_de(de).string() + "-2"));
        } else {
            EXPECT_FALSE(paths::existe_sem_seguir(velha_de(de)));
        }
        for (const auto& e : fs::directory_iterator(paths::DATA_DIR)) {
            EXPECT_EQ(e.path().filename().string().rfind(mudanca::ARQUIVO_MARCADOR, 0), std::string::npos)
                << e.path();
            EXPECT_EQ(e.path().filename().string().rfind(mudanca::PREFIXO_PENDENTE, 0), std::string::npos)
                << e.path();
        }
        EXPECT_FALSE(mudanca::em_andamento());
    }

    // This binary again, running only the child case below, which moves the library to
    // `para` and stops itself at the step `parar` (SIGKILL, or SIGSTOP with `suspender`).
    lx::OpcoesProcesso filho(const fs::path& para, const std::string& parar, bool suspender = false) {
        lx::OpcoesProcesso op;
        op.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                   "--gtest_filter=DISABLED_MudancaFilho.MoveAte"};
        auto env = paths::clean_env();
        env["TAVIX_MUDANCA_RAIZ"] = raiz().string();
        env["TAVIX_MUDANCA_PARA"] = para.string();
        env["TAVIX_MUDANCA_PARAR"] = parar;
        env["TAVIX_MUDANCA_SINAL"] = suspender ? "STOP" : "KILL";
        env["TAVIX_MUDANCA_ERRO"] = (raiz() / "erro_do_filho.txt").string();
        op.ambiente = env;
        return op;
    }

    // The child move to `para` in a private mount namespace where a tmpfs of `opcoes` is
    // mounted at `disco` (and, with `encher`, filled by another program once the copy began).
    lx::Execucao mover_em_disco(const fs::path& disco, const std::string& opcoes, const fs::path& para,
                                const std::optional<fs::path>& encher = std::nullopt) {
        auto op = filho(para, "nenhuma");
        if (encher) (*op.ambiente)["TAVIX_MUDANCA_ENCHER"] = encher->string();
        std::vector<std::string> argv = {"unshare", "-m", "sh", "-c",
                                         "mount -t tmpfs -o " + opcoes + " tmpfs \"$0\" && shift && exec \"$@\"",
                                         disco.string(), "--"};
        argv.insert(argv.end(), op.argv.begin(), op.argv.end());
        op.argv = argv;
        return lx::executar(op, std::chrono::seconds(60), std::chrono::seconds(1));
    }
    // Removes the records of undone moves that wait for their copies; how many there were.
    static int tirar_registros() {
        int n = 0;
        for (const auto& e : fs::directory_iterator(paths::DATA_DIR)) {
            if (!e.path().filename().string().starts_with(mudanca::PREFIXO_PENDENTE)) continue;
            fs::remove(e.path());
            ++n;
        }
        return n;
    }

    // A case of this fixture run by this binary in a mount namespace of its own, where it
    // mounts its ext4 disks on loop devices. Skipped where namespaces, loop devices or
    // mkfs.ext4 are not to be had.
    void em_namespace_com_ext4(const std::string& caso, const std::string& tipo = "ext4") {
        if (sem_namespace()) GTEST_SKIP() << "unshare -m recusado: sem namespace de montagem";
        if (!saida_de({"losetup", "-f"})) GTEST_SKIP() << "sem dispositivo de loop livre (losetup -f falhou)";
        if (!saida_de({"sh", "-c", "command -v mkfs." + tipo})) GTEST_SKIP() << "sem mkfs." << tipo;
        if (tipo == "exfat" && !Disco::nucleo_tem_exfat() && (!saida_de({"sh", "-c", "command -v mount.exfat-fuse"}) || !fs::exists("/dev/fuse")))
            GTEST_SKIP() << "sem exFAT no núcleo nem exfat-fuse com /dev/fuse";
        lx::OpcoesProcesso op;
        op.argv = {"unshare", "-m", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_also_run_disabled_tests", "--gtest_filter=Mudanca." + caso};
        auto env = paths::clean_env();
        env["TAVIX_MUDANCA_NAMESPACE"] = "1";
        if (const char* tmp = std::getenv("TMPDIR")) env["TMPDIR"] = tmp;
        op.ambiente = env;
        const auto r = lx::executar(op, std::chrono::seconds(900), std::chrono::seconds(1));
        ASSERT_TRUE(r.termino.sucesso()) << r.saida;
        if (r.saida.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << r.saida;
        EXPECT_NE(r.saida.find("[  PASSED  ] 1 test"), std::string::npos) << r.saida;
    }
    // Inside that namespace only; the ext4 disk `disco` made and mounted at raiz()/disco.
    bool fora_do_namespace() const { return !std::getenv("TAVIX_MUDANCA_NAMESPACE"); }

    static bool sem_namespace() {
        lx::OpcoesProcesso prova;
        prova.argv = {"unshare", "-m", "true"};
        return !lx::executar(prova, std::chrono::seconds(10), std::chrono::seconds(1)).termino.sucesso();
    }

    struct Passo {
        const char* etapa;
        bool concluida;  // after the rerun: finished (true) or undone (false)
    };

    void matar_em_cada_passo(const fs::path& para, const std::vector<Passo>& passos) {
        for (const auto& p : passos) {
            SCOPED_TRACE(p.etapa);
            do_zero(para);
            const auto r = lx::executar(filho(para, p.etapa), std::chrono::seconds(60), std::chrono::seconds(1));
            // The child died at that step, not before or after it.
            ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
            ASSERT_TRUE(mudanca::ler_marcador().has_value());
            // The next start.
            EXPECT_TRUE(mudanca::retomar());
            so_em(p.concluida ? para : padrao(), padrao(), para);
        }
    }

    // What happens between a stop and the next start.
    enum class Depois { nada, copia_apagada, disco_tirado };

    // The move to another disk, beside a leftover of an earlier move at the old folder's
    // aside name, stopped at each distinct rename or delete (`passos_distintos`); then
    // `depois`, the next start, and the checks of the test above.
    void parar_em_cada_passo_ao_lado_de_uma_sobra(Depois depois) {
        OutroDisco outro;
        if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
        const fs::path para = outro.p / "jogos";
        const fs::path fora = outro.p.string() + "-fora";
        const fs::path erro = raiz() / "erro_do_filho.txt";
        auto preparar = [&] {
            do_zero(para);
            fs::remove_all(velha_de(padrao()));
            fs::remove_all(velha_de(padrao()).string() + "-2");
            teste::escrever_arquivo(velha_de(padrao()) / "snes" / "velho.sav", "antigo");
            fs::remove(erro);
        };
        teste::parada::Filho f;
        f.argv = teste::parada::argv_do_caso("DISABLED_MudancaFilho.MoveAte");
        f.ambiente = *filho(para, "nenhuma").ambiente;
        preparar();
        auto contagem = f;
        const fs::path registro = raiz() / "registro.txt";
        contagem.ambiente["TAVIX_PARADA_REGISTRO"] = registro.string();
        ASSERT_GT(teste::parada::contar(contagem), 0);
        ASSERT_FALSE(fs::exists(erro)) << teste::ler_arquivo(erro);
        so_em(para, padrao(), para, true);
        const auto passos = passos_distintos(registro, velha_de(padrao()).string() + "-2");
        // The marker twice, the old folder aside, the copy renamed, the old files deleted.
        ASSERT_GE(passos.size(), 8u);
        for (const long n : passos) {
            SCOPED_TRACE("parada na operação " + std::to_string(n));
            preparar();
            EXPECT_EQ(teste::parada::parar_em(f, n).sinal, SIGKILL);
            if (depois == Depois::copia_apagada) fs::remove_all(copia_de(para));
            if (depois == Depois::disco_tirado) fs::rename(outro.p, fora);
            mudanca::retomar();
            if (depois == Depois::disco_tirado) {
                // Undone, with the library whole at its place, or waiting for the disk with
                // the marker kept (or done, the marker gone, before the stop).
                const auto m = mudanca::ler_marcador();
                if (m ? m->etapa == mudanca::ETAPA_DESFEITO : db::get_setting("roms_dir") != para.string())
                    inteira(padrao());
                fs::rename(fora, outro.p);
                mudanca::retomar();
                tirar_copia_vazia(copia_de(para));
            }
            if (depois == Depois::copia_apagada) {
                // The record of a copy the player deleted waits for it (its disk may be out):
                // the one thing left, and it refuses nothing.
                EXPECT_LE(tirar_registros(), 1);
            }
            so_em(db::get_setting("roms_dir") == para.string() ? para : padrao(), padrao(), para, true);
            if (HasFailure()) return;
        }
    }

    // The stops worth making, read from the kill shim's record of a whole run: every counted
    // call, except that of a run of calls inside `pasta` (its entries deleted one by one) only
    // the first two stand for the rest: a stop before any of them, and one with part of it
    // gone. The removal of `pasta` itself is kept.
    // The child move to `para`, killed at the step `etapa`; false (the test failed) when it
    // did not get there.
    bool parar_filho(const fs::path& para, const char* etapa) {
        const auto r = lx::executar(filho(para, etapa), std::chrono::seconds(60), std::chrono::seconds(1));
        EXPECT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        return r.termino.sinal == SIGKILL;
    }

    // The child move to `para` under the kill shim, counting the calls in `ops` (empty: its
    // renames and deletions) below raiz(), and the stops worth making, read from the record
    // (`registro`) of a whole run of it, made here.
    struct Matriz {
        teste::parada::Filho filho;
        fs::path registro;
        std::vector<long> passos;
    };
    Matriz matriz(const fs::path& para, const std::string& ops) {
        Matriz m;
        m.filho.argv = teste::parada::argv_do_caso("DISABLED_MudancaFilho.MoveAte");
        m.filho.ambiente = *filho(para, "nenhuma").ambiente;
        m.filho.pasta = raiz();
        m.filho.ops = ops;
        m.registro = raiz() / "registro.txt";
        do_zero(para);
        auto contagem = m.filho;
        contagem.ambiente["TAVIX_PARADA_REGISTRO"] = m.registro.string();
        // A first move makes what any later one finds made (the store's tables), so the
        // steps are counted on the second: the one every stopped run repeats.
        EXPECT_GT(teste::parada::contar(contagem), 0);
        do_zero(para);
        fs::remove(m.registro);
        EXPECT_GT(teste::parada::contar(contagem), 0);
        m.passos = passos_distintos(m.registro, velha_de(padrao()));
        return m;
    }

    // The Nth line of the kill shim's record: the call a stop there comes before.
    static std::string chamada(const fs::path& registro, long n) {
        std::ifstream f(registro);
        std::string linha;
        for (long i = 0; i < n && std::getline(f, linha);) ++i;
        return linha;
    }

    static std::vector<long> passos_distintos(const fs::path& registro, const fs::path& pasta) {
        std::vector<long> r;
        std::ifstream f(registro);
        const std::string dentro = pasta.string() + "/";
        long n = 0;
        long seguidos = 0;
        for (std::string linha; std::getline(f, linha);) {
            ++n;
            const auto espaco = linha.find(' ');
            const bool la = espaco != std::string::npos && linha.compare(espaco + 1, dentro.size(), dentro) == 0;
            seguidos = la ? seguidos + 1 : 0;
            if (seguidos <= 2) r.push_back(n);
        }
        return r;
    }

    // On a real disk of `tipo` (ext4, btrfs, exFAT), a move to it stopped before every rename,
    // unlink, rmdir, mkdir, flush and copy; then the player acts as a player does: once the
    // setting names the new folder, a save there is written again at the same size; before
    // that, a new save reaches the old folder. The disk is taken out before the next start and
    // plugged back under another loop device before the start after that. No byte the player
    // wrote is lost (the library is whole where the setting points, with the player's save in
    // it or in a folder left and named, never deleted), and no start waits for a folder that
    // is there.
    void matriz_com_atos(const std::string& tipo) {
        if (fora_do_namespace()) GTEST_SKIP() << "só num namespace de montagem próprio";
        Disco disco(tipo, raiz() / "disco.img", raiz() / "disco");
        const std::string falha = disco.criar();
        ASSERT_EQ(falha, "");
        const bool com_atalho = tipo != "exfat";  // exFAT holds no links
        const fs::path para = raiz() / "disco" / "jogos";
        auto preparar = [&] {
            do_zero(para);
            if (!com_atalho) fs::remove(padrao() / "atalho");
        };
        teste::parada::Filho f;
        f.argv = teste::parada::argv_do_caso("DISABLED_MudancaFilho.MoveAte");
        f.ambiente = *filho(para, "nenhuma").ambiente;
        f.pasta = raiz();
        f.ops = "rename,renameat,renameat2,unlink,unlinkat,rmdir,remove,mkdir,mkdirat,fsync,fdatasync,copy_file_range,sendfile";
        const fs::path registro = raiz() / "registro.txt";
        auto contagem = f;
        contagem.ambiente["TAVIX_PARADA_REGISTRO"] = registro.string();
        preparar();
        ASSERT_GT(teste::parada::contar(contagem), 0);
        preparar();
        fs::remove(registro);
        ASSERT_GT(teste::parada::contar(contagem), 0);
        const fs::path erro = raiz() / "erro_do_filho.txt";
        ASSERT_EQ(db::get_setting("roms_dir"), para.string()) << (fs::exists(erro) ? teste::ler_arquivo(erro) : "");
        const auto passos = passos_distintos(registro, velha_de(padrao()));
        ASSERT_GE(passos.size(), 10u);
        for (const long n : passos) {
            SCOPED_TRACE(tipo + ", parada na operação " + std::to_string(n) + ": " + chamada(registro, n));
            preparar();
            EXPECT_EQ(teste::parada::parar_em(f, n).sinal, SIGKILL);
            // The player's act.
            std::string save;
            std::string bytes;
            bool escrito = true;
            if (db::get_setting("roms_dir") == para.string() && paths::e_pasta_real(para)) {
                save = "snes/a.sfc";
                bytes = "rom A";  // the size of "rom a"
                teste::escrever_arquivo(para / save, bytes);
            } else {
                save = "snes/novo.sav";
                bytes = "salvo";
                const fs::path antiga = paths::e_pasta_real(padrao()) ? padrao() : velha_de(padrao());
                escrito = paths::e_pasta_real(antiga);
                if (escrito) teste::escrever_arquivo(antiga / save, bytes);
            }
            ASSERT_TRUE(disco.tirar()) << std::strerror(errno);
            mudanca::retomar();
            const auto antes = disco.dispositivo();
            ASSERT_TRUE(disco.religar());
            ASSERT_NE(disco.dispositivo(), antes);
            mudanca::retomar();
            tirar_copia_vazia(copia_de(para));
            EXPECT_FALSE(mudanca::ler_marcador().has_value()) << "uma início espera por uma pasta que está lá";
            const fs::path onde = db::get_setting("roms_dir") == para.string() ? para : padrao();
            ASSERT_TRUE(fs::is_directory(onde)) << onde;
            for (const auto& [nome, conteudo] : BIBLIOTECA) {
                if (nome == save) continue;
                EXPECT_EQ(teste::ler_arquivo(onde / nome), conteudo) << onde / nome;
            }
            if (com_atalho) {
                EXPECT_EQ(fs::read_symlink(onde / "atalho"), "snes");
            }
            bool achado = !escrito;
            for (const fs::path& p : {onde, velha_de(padrao()), copia_de(para), para})
                achado = achado || (fs::is_regular_file(p / save) && teste::ler_arquivo(p / save) == bytes);
            EXPECT_TRUE(achado) << save << " perdido: " << onde / save << " tem \""
                                << (fs::exists(onde / save) ? teste::ler_arquivo(onde / save) : "") << "\"";
            if (HasFailure()) return;
            std::error_code ec;
            fs::remove_all(velha_de(padrao()), ec);
        }
    }
};

}  // namespace

// The child run: moves the library and stops at the step named in its environment.
TEST(DISABLED_MudancaFilho, MoveAte) {
    const char* raiz = std::getenv("TAVIX_MUDANCA_RAIZ");
    if (!raiz) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    const std::string parar = std::getenv("TAVIX_MUDANCA_PARAR");
    const int sinal = std::string(std::getenv("TAVIX_MUDANCA_SINAL")) == "STOP" ? SIGSTOP : SIGKILL;
    // Another program that fills the destination's disk once the copy has begun, all but
    // 32 KiB: the next large file copied is cut short.
    const char* encher = std::getenv("TAVIX_MUDANCA_ENCHER");
    const std::string enchimento = encher ? encher : "";
    mudanca::detail::gancho_etapa() = [parar, sinal, enchimento](std::string_view etapa) {
        static bool cheio = false;
        if (!enchimento.empty() && etapa == "copia" && !cheio) {
            cheio = true;
            const auto livre = fs::space(fs::path(enchimento).parent_path()).available;
            std::string bytes(livre > 32 * 1024 ? livre - 32 * 1024 : 0, 'e');
            std::ofstream(enchimento, std::ios::binary) << bytes;
        }
        if (etapa == parar) ::raise(sinal);
    };
    const fs::path para = std::getenv("TAVIX_MUDANCA_PARA");
    const std::string erro = std::getenv("TAVIX_MUDANCA_ERRO");
    try {
        install::change_roms_dir(para);
    } catch (const std::exception& e) {
        std::ofstream(erro) << e.what();
        // What the failed move left beside the destination (on a disk only this run sees).
        std::ofstream restos(erro + ".restos");
        for (const auto& x : fs::directory_iterator(para.parent_path())) restos << x.path().filename().string() << "\n";
    }
}

TEST_F(Mudanca, MortaEmCadaPassoNoMesmoDiscoTerminaOuDesfazNoProximoInicio) {
    matar_em_cada_passo(raiz() / "disco" / "jogos", {{"marcador", false},
                                                     {"renomeado", true},
                                                     {"copiado", true},
                                                     {"configurado", true},
                                                     {"apagado", true}});
}

TEST_F(Mudanca, MortaEmCadaPassoParaOutroDiscoTerminaOuDesfazNoProximoInicio) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    matar_em_cada_passo(outro.p / "jogos", {{"marcador", false},
                                            {"copia", false},
                                            {"copiado", true},
                                            {"renomeado", true},
                                            {"afastada", true},
                                            {"configurado", true},
                                            {"apagando", true},
                                            {"apagado", true}});
}

TEST_F(Mudanca, SemMorteAMudancaTerminaInteiraEPodeVoltar) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    // Before anything of the old folder is deleted, the setting and the link name the whole
    // new folder.
    int apagados = 0;
    mudanca::detail::gancho_etapa() = [&](std::string_view etapa) {
        if (etapa != "apagando" || apagados++ > 0) return;
        EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        EXPECT_EQ(fs::read_symlink(padrao()), para);
        inteira(para);
    };
    install::change_roms_dir(para);
    mudanca::detail::gancho_etapa() = nullptr;
    EXPECT_GT(apagados, 0);
    so_em(para, padrao(), para);
    // And on to a third folder: the old one is the setting's folder, the default stays a link.
    const fs::path terceira = raiz() / "terceira";
    install::change_roms_dir(terceira);
    inteira(terceira);
    EXPECT_FALSE(fs::exists(para));
    EXPECT_EQ(fs::read_symlink(padrao()), terceira);
    EXPECT_EQ(db::get_setting("roms_dir"), terceira.string());
    EXPECT_FALSE(mudanca::ler_marcador().has_value());
}

TEST_F(Mudanca, ArquivoGravadoDuranteACopiaVaiJuntoEOResteERecusado) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    teste::escrever_arquivo(raiz() / "meu.nes", "NES\x1a jogo");
    bool uma_vez = false;
    mudanca::detail::gancho_etapa() = [&](std::string_view etapa) {
        if (etapa != "copia" || uma_vez) return;
        uma_vez = true;
        // A download finishing into the old folder, and a file rewritten with another size.
        teste::escrever_arquivo(padrao() / "nes" / "novo.nes", "baixado agora");
        teste::escrever_arquivo(padrao() / "psx" / "c.cue", "FILE c.bin\nTRACK 01");
        EXPECT_TRUE(mudanca::em_andamento());
        EXPECT_THROW(mudanca::exigir_parado(), mudanca::MudancaEmAndamento);
        EXPECT_THROW(importar::importar("nes", raiz() / "meu.nes"), mudanca::MudancaEmAndamento);
        EXPECT_THROW(sync::reconciliar_local(), mudanca::MudancaEmAndamento);
        EXPECT_THROW(sync::sync_catalog(), mudanca::MudancaEmAndamento);
        EXPECT_THROW(instalar_membros::instalar({}), mudanca::MudancaEmAndamento);
        EXPECT_THROW(coletaneas::instalar("qualquer"), mudanca::MudancaEmAndamento);
        EXPECT_THROW(install::change_roms_dir(raiz() / "outra"), mudanca::MudancaEmAndamento);
    };
    install::change_roms_dir(para);
    mudanca::detail::gancho_etapa() = nullptr;
    ASSERT_TRUE(uma_vez);
    EXPECT_EQ(teste::ler_arquivo(para / "nes" / "novo.nes"), "baixado agora");
    EXPECT_EQ(teste::ler_arquivo(para / "psx" / "c.cue"), "FILE c.bin\nTRACK 01");
    EXPECT_EQ(teste::ler_arquivo(para / "snes" / "a.sfc"), "rom a");
    EXPECT_FALSE(fs::exists(raiz() / "outra"));
    EXPECT_FALSE(mudanca::em_andamento());
    EXPECT_NO_THROW(mudanca::exigir_parado());
}

TEST_F(Mudanca, OutroProcessoMovendoBloqueiaTudoAteMorrer) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    lx::Processo dono(filho(para, "copia", true));
    // The child stops itself halfway through its copy.
    ASSERT_TRUE(teste::parada::esperar_suspenso(dono.pid()));
    EXPECT_TRUE(mudanca::em_andamento());
    EXPECT_THROW(install::change_roms_dir(raiz() / "outra"), mudanca::MudancaEmAndamento);
    // A start meanwhile leaves the live move alone.
    EXPECT_FALSE(mudanca::retomar());
    EXPECT_TRUE(fs::exists(para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA)));
    inteira(padrao());

    dono.matar();
    EXPECT_FALSE(mudanca::em_andamento());
    EXPECT_TRUE(mudanca::retomar());
    so_em(padrao(), padrao(), para);
}

TEST_F(Mudanca, DownloadVivoImpedeAMudanca) {
    const fs::path para = raiz() / "disco" / "jogos";
    do_zero(para);
    jobs::begin("snes", "Jogo.zip", 10);
    try {
        install::change_roms_dir(para);
        ADD_FAILURE() << "mudou com um download vivo";
    } catch (const mudanca::ErroMudanca& e) {
        EXPECT_STREQ(e.what(), mudanca::MSG_DOWNLOAD_VIVO);
    }
    inteira(padrao());
    EXPECT_FALSE(fs::exists(para));
    EXPECT_FALSE(mudanca::ler_marcador().has_value());
    jobs::cancel("snes", "Jogo.zip");
    install::change_roms_dir(para);
    inteira(para);
}

// A destination of 64 KiB, of few inodes, filled up by another program during the copy, or
// read-only, in a private mount namespace: the move says "Sem espaço" with both sizes (or
// that the folder is read-only) and leaves the library, the setting and the destination as
// they were.
TEST_F(Mudanca, DiscoCheioOuSomenteLeituraDizPorQueENadaMuda) {
    if (sem_namespace()) GTEST_SKIP() << "unshare -m recusado";
    struct Caso {
        const char* opcoes;
        std::size_t extras;  // small files added to the library
        std::string extra_bytes;
        bool antes_de_copiar;
        std::string inicio;  // of the message, after the folder
        bool encher = false;  // another program fills the card once the copy has begun
    } casos[] = {
        {"size=64k", 1, std::string(200 * 1024, 'x'), true, ": a pasta dos jogos ocupa "},
        {"size=1m,nr_inodes=8", 30, "pequeno", false, ": a pasta dos jogos ocupa "},
        {"size=1m", 4, std::string(64 * 1024, 'x'), false, ": a pasta dos jogos ocupa ", true},
        {"ro", 0, "", false, " não aceita gravação (somente leitura). Nada foi movido."},
    };
    const fs::path disco = raiz() / "cartao";
    for (const auto& c : casos) {
        SCOPED_TRACE(c.opcoes);
        const fs::path para = disco / "jogos";
        do_zero(para);
        for (std::size_t i = 0; i < c.extras; ++i)
            teste::escrever_arquivo(padrao() / "extra" / ("e" + std::to_string(i)), c.extra_bytes);
        fs::create_directories(disco);
        fs::remove(raiz() / "erro_do_filho.txt");
        fs::remove(raiz() / "erro_do_filho.txt.restos");
        const auto r = mover_em_disco(disco, c.opcoes, para,
                                      c.encher ? std::optional<fs::path>(disco / "enchimento") : std::nullopt);
        ASSERT_TRUE(r.termino.sucesso()) << r.saida;
        const std::string erro = teste::ler_arquivo(raiz() / "erro_do_filho.txt");
        const bool sem_espaco = c.extras > 0;
        const std::string esperado = (sem_espaco ? "Sem espaço em " : "A pasta ") + disco.string() + c.inicio;
        EXPECT_EQ(erro.rfind(esperado, 0), 0u) << erro;
        if (c.antes_de_copiar || c.encher) {
            std::uintmax_t total = 0;
            for (const auto& [nome, bytes] : BIBLIOTECA) total += bytes.size();
            total += c.extra_bytes.size() * c.extras;
            EXPECT_NE(erro.find(" ocupa " + instalar_membros::tamanho_legivel(static_cast<double>(total)) + " e lá há "),
                      std::string::npos)
                << erro;
        }
        if (c.antes_de_copiar) {
            EXPECT_NE(erro.find(" e lá há 64 KB livres"), std::string::npos) << erro;
        }
        EXPECT_EQ(teste::ler_arquivo(raiz() / "erro_do_filho.txt.restos"), c.encher ? "enchimento\n" : "");
        inteira(padrao());
        EXPECT_EQ(paths::roms_dir(), padrao());
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
    }
}

// Markers that do not describe a move of this library (another install's, a damaged one,
// one whose folders hold each other, one of an earlier version without the proofs of its
// folders) are kept aside at the next start: the library, the other folders and the setting
// stay as they are, and the player is told. They name a live process, and no move's lock is
// held: no move runs.
TEST_F(Mudanca, RegistroQueNaoDescreveUmaMudancaDestaBibliotecaFicaDeLado) {
    const fs::path para = raiz() / "disco" / "jogos";
    const fs::path outra = raiz() / "outra";
    struct Caso {
        const char* nome;
        fs::path de;
        fs::path para;
        std::string etapa;
        nlohmann::json mais;  // fields over the usual ones (none: null)
        bool de_lado;  // kept aside; otherwise undone as an interrupted move of this library
        bool com_prova = true;  // the proofs of the folders as they are
    };
    // A marker of the earlier version named its folders by device and inode numbers.
    const nlohmann::json anterior = {{"id_de", {{"dispositivo", 2049}, {"inode", 12}}},
                                     {"id_copia", {{"dispositivo", 2050}, {"inode", 12}}},
                                     {"disco_de", 2049},
                                     {"disco_para", 2050}};
    nlohmann::json anterior_copiado = anterior;
    anterior_copiado.update(contagem_da_biblioteca());
    const Caso casos[] = {
        {"origem de outra instalação, copiado", outra, para, "copiado", {}, true},
        {"origem de outra instalação, na cópia com o destino cheio", outra, para, "copia", {}, true},
        {"destino dentro da biblioteca", padrao(), padrao() / "snes", "copiado", {}, true},
        {"biblioteca dentro do destino", padrao(), raiz(), "copiado", {}, true},
        {"origem relativa", "roms", para, "copiado", {}, true},
        {"processo fora do intervalo", padrao(), para, "copiado", {{"pid", 1e19}}, true},
        {"pasta de lado que não é da origem", padrao(), para, "copiado", {{"velha", outra.string()}}, true},
        {"contagem negativa", padrao(), para, "copiado", {{"arquivos", -1}, {"bytes", 10}}, true},
        {"contagem fora do intervalo", padrao(), para, "copiado", {{"arquivos", 4}, {"bytes", 1e30}}, true},
        {"contagem em texto", padrao(), para, "copiado", {{"arquivos", "4"}, {"bytes", 10}}, true},
        {"só uma das contagens", padrao(), para, "copiado", {{"bytes", 10}}, true},
        {"destino com o nome de lado da origem", padrao(), velha_de(padrao()), "copiado", contagem_da_biblioteca(),
         true},
        {"biblioteca ainda cheia na etapa da cópia", padrao(), para, "copia", {}, false},
        {"destino de outra coisa na etapa copiado", padrao(), para, "copiado", contagem_da_biblioteca(), false},
        {"ficha que não é uma ficha", padrao(), para, "copiado", {{"ficha_copia", "12:34"}}, true},
        {"versão anterior, na cópia", padrao(), para, "copia", anterior, true, false},
        {"versão anterior, copiado", padrao(), para, "copiado", anterior_copiado, true, false},
        {"versão anterior, desfeito", padrao(), para, "desfeito", anterior_copiado, true, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        do_zero(para);
        fs::remove(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO);
        teste::escrever_arquivo(para / "x.txt", "do jogador");
        teste::escrever_arquivo(outra / "meu.txt", "meu");
        nlohmann::json j = {{"de", c.de.string()},
                            {"para", c.para.string()},
                            {"etapa", c.etapa},
                            {"pid", static_cast<std::int64_t>(::getppid())}};
        if (c.com_prova && c.de.is_absolute()) j.update(prova(c.de, c.para));
        if (c.mais.is_object()) j.update(c.mais);
        const std::string texto = j.dump();
        teste::escrever_arquivo(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR, texto);
        EXPECT_FALSE(mudanca::em_andamento());

        const auto relato = mudanca::retomar();
        EXPECT_TRUE(relato);
        EXPECT_EQ(relato.desfecho,
                  c.de_lado ? mudanca::Relato::Desfecho::de_lado : mudanca::Relato::Desfecho::desfeita);
        if (!c.com_prova) {
            // The player is told which of the folders it names to look at.
            EXPECT_NE(relato.texto.find("Nada foi movido, renomeado nem apagado. Confira as pastas:\n" +
                                        padrao().string() + "\n" + para.string()),
                      std::string::npos)
                << relato.texto;
        }
        inteira(padrao());
        EXPECT_EQ(teste::ler_arquivo(outra / "meu.txt"), "meu");
        EXPECT_EQ(teste::ler_arquivo(para / "x.txt"), "do jogador");
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        EXPECT_EQ(paths::roms_dir(), padrao());
        for (const fs::path& p : {padrao(), outra, para, fs::path(raiz())})
            EXPECT_FALSE(paths::existe_sem_seguir(velha_de(p))) << p;
        EXPECT_FALSE(fs::exists(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR));
        if (c.de_lado) {
            EXPECT_EQ(teste::ler_arquivo(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO), texto);
            EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("MUDANCA registro da mudança posto de lado"),
                      std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO));
        }
        // A marker kept aside is no reason to refuse the next move.
        EXPECT_FALSE(install::change_roms_dir(raiz() / "disco" / "nova").has_value());
        inteira(raiz() / "disco" / "nova");
        fs::remove_all(raiz() / "disco" / "nova");
    }
}

// The old folder holds a file that may not be deleted: the move to another disk ends all the
// same, with the library whole in the new place, and hands back what is left for the player
// to delete. Nothing is refused because of it, later moves included, even one whose old
// folder steps aside beside that leftover.
TEST_F(Mudanca, PastaAntigaQueNaoSaiInteiraNaoFalhaAMudanca) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path aqui = raiz() / "disco" / "jogos";
    do_zero(aqui);
    install::change_roms_dir(aqui);  // within one disk: a rename
    teste::escrever_arquivo(aqui / "snes" / "preso.sav", "do jogador");
    teste::ArquivoImutavel preso(aqui / "snes" / "preso.sav");
    if (!preso.disponivel()) GTEST_SKIP() << "sem o atributo imutável neste sistema de arquivos";

    const fs::path la = outro.p / "jogos";
    std::optional<fs::path> sobra;
    ASSERT_NO_THROW(sobra = install::change_roms_dir(la));
    ASSERT_TRUE(sobra.has_value());
    EXPECT_EQ(*sobra, velha_de(aqui));
    EXPECT_EQ(arquivos_em(*sobra), std::vector<std::string>{"snes/preso.sav"});
    inteira(la);
    EXPECT_EQ(teste::ler_arquivo(la / "snes" / "preso.sav"), "do jogador");
    EXPECT_FALSE(paths::existe_sem_seguir(aqui));
    EXPECT_EQ(db::get_setting("roms_dir"), la.string());
    EXPECT_EQ(fs::read_symlink(padrao()), la);
    EXPECT_FALSE(fs::exists(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR));
    EXPECT_FALSE(mudanca::em_andamento());
    EXPECT_NO_THROW(mudanca::exigir_parado());

    EXPECT_FALSE(install::change_roms_dir(aqui).has_value());
    inteira(aqui);
    const fs::path terceira = outro.p / "terceira";
    EXPECT_FALSE(install::change_roms_dir(terceira).has_value());
    inteira(terceira);
    EXPECT_FALSE(paths::existe_sem_seguir(aqui));
    EXPECT_FALSE(paths::existe_sem_seguir(velha_de(aqui).string() + "-2"));
    EXPECT_EQ(arquivos_em(velha_de(aqui)), std::vector<std::string>{"snes/preso.sav"});
}

// Files that reach the old folder after the copy (an emulator still running on it: a new
// save, a save written again) go into the library as the move ends, live or at the next start
// after a stop, with the library's older version kept beside each as "<name>.anterior". A
// file the library holds in a newer version stays in the old folder, which is then kept whole
// and named to the player. The start tells the player what it did.
TEST_F(Mudanca, ArquivoMaisNovoNaPastaAntigaVaiParaABiblioteca) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path la = outro.p / "jogos";
    const fs::path velha = velha_de(padrao());
    struct Caso {
        const char* parada;  // none: the move itself ends
        bool mais_velho;  // the old folder also holds an older version of a file
    };
    for (const Caso c : {Caso{nullptr, false}, Caso{nullptr, true}, Caso{"configurado", false},
                         Caso{"apagando", false}, Caso{"apagando", true}}) {
        SCOPED_TRACE(std::string(c.parada ? c.parada : "sem parada") + (c.mais_velho ? ", com um mais velho" : ""));
        do_zero(la);
        auto mexer = [&] {
            teste::escrever_arquivo(velha / "snes" / "tarde.sav", "do jogador");
            teste::escrever_arquivo(velha / "snes" / "a.sfc", "rom a, salva de novo");
            fs::last_write_time(velha / "snes" / "a.sfc",
                                fs::last_write_time(la / "snes" / "a.sfc") + std::chrono::minutes(5));
            if (c.mais_velho) {
                teste::escrever_arquivo(velha / "psx" / "c.cue", "FILE velho.bin");
                fs::last_write_time(velha / "psx" / "c.cue",
                                    fs::last_write_time(la / "psx" / "c.cue") - std::chrono::minutes(5));
            }
        };
        std::optional<fs::path> sobra;
        if (!c.parada) {
            mudanca::detail::gancho_etapa() = [&](std::string_view etapa) {
                if (etapa == "configurado") mexer();
            };
            ASSERT_NO_THROW(sobra = install::change_roms_dir(la));
            mudanca::detail::gancho_etapa() = nullptr;
        } else {
            const auto r = lx::executar(filho(la, c.parada), std::chrono::seconds(60), std::chrono::seconds(1));
            ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
            mexer();
            const auto relato = mudanca::retomar();
            EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::concluida);
            EXPECT_EQ(relato.texto.rfind("Uma mudança interrompida da pasta dos jogos foi concluída: os jogos estão em " +
                                             la.string() + ". 2 arquivo(s) mais novo(s) da pasta antiga foram para ela",
                                         0),
                      0u)
                << relato.texto;
            if (c.mais_velho) {
                EXPECT_NE(relato.texto.find(std::string(mudanca::MSG_SOBRA) + "\n" + velha.string() + "\n  psx/c.cue"),
                          std::string::npos)
                    << relato.texto;
            }
            sobra = relato.guardada;
        }
        EXPECT_EQ(db::get_setting("roms_dir"), la.string());
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_EQ(teste::ler_arquivo(la / "snes" / "tarde.sav"), "do jogador");
        EXPECT_EQ(teste::ler_arquivo(la / "snes" / "a.sfc"), "rom a, salva de novo");
        EXPECT_EQ(teste::ler_arquivo(la / "snes" / ("a.sfc" + std::string(mudanca::SUFIXO_ANTERIOR))), "rom a");
        EXPECT_EQ(teste::ler_arquivo(la / "psx" / "c.cue"), "FILE c.bin");
        EXPECT_EQ(teste::ler_arquivo(la / "n64" / "sub" / "b.z64"), "rom b, maior");
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(la)));
        ASSERT_EQ(sobra.has_value(), c.mais_velho);
        if (c.mais_velho) {
            EXPECT_EQ(*sobra, velha);
            EXPECT_EQ(teste::ler_arquivo(velha / "psx" / "c.cue"), "FILE velho.bin");
            // Only what the library does not hold the same is left.
            EXPECT_EQ(arquivos_em(velha), std::vector<std::string>{"psx/c.cue"});
            fs::remove_all(velha);
        } else {
            EXPECT_FALSE(paths::existe_sem_seguir(velha));
        }
    }
}

// Stopped at every rename and every delete of a move to another disk, beside what an earlier
// move left at the old folder's aside name: the next start finishes or undoes the move, the
// library is whole in one place, that leftover is untouched and nothing of the move stays.
// The same when, before that start, the player deleted the odd copy beside the new place, or
// the new disk was taken out (and put back after that start): the old folder is deleted only
// once the new folder holds it whole, a move that cannot be finished is undone or waits for
// the disk, never losing a file, and a copy left on the disk that was out goes once it is
// back.
TEST_F(Mudanca, ParadaEmCadaRenomeOuApagamentoAoLadoDeUmaSobra) {
    parar_em_cada_passo_ao_lado_de_uma_sobra(Depois::nada);
}

TEST_F(Mudanca, ParadaEmCadaRenomeOuApagamentoComACopiaApagadaPeloJogador) {
    parar_em_cada_passo_ao_lado_de_uma_sobra(Depois::copia_apagada);
}

TEST_F(Mudanca, ParadaEmCadaRenomeOuApagamentoComONovoDiscoTirado) {
    parar_em_cada_passo_ao_lado_de_uma_sobra(Depois::disco_tirado);
}

// Every start passes through `retomar`: without a marker it takes no lock, so a process that
// asks meanwhile never sees a move running (the runner and the disk scan refuse to work
// while one runs).
TEST_F(Mudanca, InicioSemRegistroNaoPareceUmaMudanca) {
    std::atomic<bool> fim{false};
    std::atomic<int> inicios{0};
    std::thread outro([&] {
        while (!fim) {
            mudanca::retomar();
            ++inicios;
        }
    });
    int vista = 0;
    for (int i = 0; i < 3000 || inicios < 100; ++i)
        if (mudanca::em_andamento()) ++vista;
    fim = true;
    outro.join();
    EXPECT_EQ(vista, 0);
    EXPECT_FALSE(mudanca::retomar());
}

// A move stopped during its copy to another disk whose old folder's card is then taken out:
// the partial copy is neither finished into the library nor deleted, the setting stays, and
// the marker waits for a start with the card back, which undoes the move. With nothing
// copied yet, the same: the start cannot tell whether the library was renamed on that card.
// An empty folder left where the card is mounted is a card that is out, not one there.
TEST_F(Mudanca, PastaAntigaAusenteNaCopiaNaoViraABiblioteca) {
    const fs::path cartao = raiz() / "cartao";
    const fs::path de = cartao / "jogos";
    const fs::path para = raiz() / "disco" / "jogos";
    const fs::path fora = raiz() / "cartao-fora";
    const fs::path copia = para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA);
    OutroDisco vazio;  // the folder the card is mounted on, on the system's disk
    if (vazio.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    for (const bool com_copia : {true, false}) {
        for (const bool pasta_de_montagem : {false, true}) {
            SCOPED_TRACE(std::string(com_copia ? "com uma cópia parcial" : "sem cópia") +
                         (pasta_de_montagem ? ", pasta de montagem vazia" : ""));
            fs::remove_all(cartao);
            fs::remove_all(fora);
            do_zero(para);
            install::change_roms_dir(de);
            fs::remove_all(para);
            nlohmann::json j = {{"de", de.string()}, {"para", para.string()}, {"etapa", "copia"}, {"pid", 1}};
            j.update(prova(de, para));
            if (com_copia) {
                teste::escrever_arquivo(copia / "snes" / "a.sfc", "rom a");
                j["ficha_copia"] = ficha_em(copia);
            }
            gravar_marcador(j);
            fs::rename(cartao, fora);
            // An empty folder where the card was, on another device.
            if (pasta_de_montagem) fs::create_directory_symlink(vazio.p, cartao);

            EXPECT_FALSE(mudanca::retomar());
            EXPECT_EQ(db::get_setting("roms_dir"), de.string());
            EXPECT_FALSE(paths::existe_sem_seguir(para));
            EXPECT_FALSE(mudanca::em_andamento());
            if (com_copia) {
                EXPECT_EQ(teste::ler_arquivo(copia / "snes" / "a.sfc"), "rom a");
            }
            ASSERT_TRUE(mudanca::ler_marcador().has_value());
            EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find(esperando(de)), std::string::npos);
            if (pasta_de_montagem) fs::remove(cartao);
            fs::rename(fora, cartao);
            const auto relato = mudanca::retomar();
            EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::desfeita);
            inteira(de);
            EXPECT_FALSE(paths::existe_sem_seguir(copia));
            EXPECT_EQ(db::get_setting("roms_dir"), de.string());
            EXPECT_FALSE(mudanca::ler_marcador().has_value());
        }
    }
}

// A move stopped after it renamed the old folder away itself (within one disk, at
// "copiado") or deleted it (to another disk, at "apagado"), after which the player added or
// deleted a game in the new folder: with the old folder gone under both its names, the new
// folder is the library, and the start finishes the move there instead of waiting for a
// folder that will never be back.
TEST_F(Mudanca, PastaAntigaQueAMudancaTirouNaoEEsperada) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    struct Caso {
        const char* nome;
        fs::path para;
        const char* etapa;
        bool acrescenta;  // a game added; otherwise one deleted
    };
    const Caso casos[] = {
        {"mesmo disco, jogo novo", raiz() / "disco" / "jogos", "copiado", true},
        {"mesmo disco, jogo apagado", raiz() / "disco" / "jogos", "copiado", false},
        {"outro disco, jogo novo", outro.p / "jogos", "apagado", true},
        {"outro disco, jogo apagado", outro.p / "jogos", "apagado", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        do_zero(c.para);
        const auto r = lx::executar(filho(c.para, c.etapa), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        ASSERT_FALSE(paths::e_pasta_real(padrao()));
        ASSERT_FALSE(paths::existe_sem_seguir(velha_de(padrao())));
        std::vector<std::string> esperados;
        for (const auto& [nome, bytes] : BIBLIOTECA) esperados.push_back(fs::path(nome).string());
        if (c.acrescenta) {
            teste::escrever_arquivo(c.para / "nes" / "novo.nes", "baixado agora");
            esperados.push_back("nes/novo.nes");
        } else {
            ASSERT_TRUE(fs::remove(c.para / "psx" / "c.cue"));
            std::erase(esperados, "psx/c.cue");
        }
        std::sort(esperados.begin(), esperados.end());

        EXPECT_TRUE(mudanca::retomar());
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_EQ(db::get_setting("roms_dir"), c.para.string());
        EXPECT_EQ(fs::read_symlink(padrao()), c.para);
        EXPECT_EQ(arquivos_em(c.para), esperados);
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(c.para)));
        EXPECT_FALSE(mudanca::em_andamento());
        fs::remove_all(c.para);
    }
}

// One removable disk holds the library and the new folder: a move stopped around its rename
// (before it, right after it, after the marker says so), after which the disk is taken out.
// A start that sees neither folder cannot tell whether the library was renamed: it keeps the
// marker and waits for the disk; with the disk back, the move is undone or finished where the
// library is, and the setting names it.
TEST_F(Mudanca, DiscoComAsDuasPastasTiradoEsperaPorEle) {
    const fs::path cartao = raiz() / "cartao";
    const fs::path fora = raiz() / "cartao-fora";
    const fs::path de = cartao / "jogos";
    const fs::path para = cartao / "novos";
    struct Caso {
        const char* etapa;
        fs::path esperada;  // the folder the start waits for
        bool concluida;
    };
    for (const Caso& c : {Caso{"marcador", de, false}, Caso{"renomeado", de, true}, Caso{"copiado", de, true}}) {
        SCOPED_TRACE(c.etapa);
        fs::remove_all(cartao);
        fs::remove_all(fora);
        do_zero(de);
        install::change_roms_dir(de);
        const auto r = lx::executar(filho(para, c.etapa), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        fs::rename(cartao, fora);

        EXPECT_FALSE(mudanca::retomar());
        ASSERT_TRUE(mudanca::ler_marcador().has_value());
        EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find(esperando(c.esperada)), std::string::npos);
        EXPECT_EQ(db::get_setting("roms_dir"), de.string());

        fs::rename(fora, cartao);
        EXPECT_TRUE(mudanca::retomar());
        const fs::path onde = c.concluida ? para : de;
        inteira(onde);
        EXPECT_FALSE(paths::existe_sem_seguir(c.concluida ? de : para));
        EXPECT_EQ(db::get_setting("roms_dir"), onde.string());
        EXPECT_EQ(fs::read_symlink(padrao()), onde);
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
    }
}

// A move to another disk stopped after the old folder stepped aside, after which a save in it
// was written again (an emulator still running: the same size, a newer time) or a new one
// reached it: the new place does not hold all of the old folder, so the start undoes the
// move, with the newer saves in the library, and the copy goes under either name.
TEST_F(Mudanca, SaveMaisNovoNaPastaAntigaDesfazAMudanca) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    struct Caso {
        const char* etapa;
        bool regravado;  // "snes/a.sfc" written again; otherwise "snes/novo.sav" added
    };
    for (const Caso c : {Caso{"afastada", true}, Caso{"renomeado", true}, Caso{"afastada", false},
                         Caso{"renomeado", false}}) {
        SCOPED_TRACE(std::string(c.etapa) + (c.regravado ? ", save regravado" : ", save novo"));
        do_zero(para);
        const auto r = lx::executar(filho(para, c.etapa), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        const fs::path velha = velha_de(padrao());
        ASSERT_TRUE(fs::is_directory(velha));
        if (c.regravado) {
            const auto hora = fs::last_write_time(velha / "snes" / "a.sfc");
            teste::escrever_arquivo(velha / "snes" / "a.sfc", "rom A");
            fs::last_write_time(velha / "snes" / "a.sfc", hora + std::chrono::minutes(5));
        } else {
            teste::escrever_arquivo(velha / "snes" / "novo.sav", "salvo");
        }

        const auto relato = mudanca::retomar();
        EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::desfeita);
        ASSERT_TRUE(paths::e_pasta_real(padrao()));
        EXPECT_EQ(teste::ler_arquivo(padrao() / "snes" / "a.sfc"), c.regravado ? "rom A" : "rom a");
        EXPECT_EQ(fs::exists(padrao() / "snes" / "novo.sav"), !c.regravado);
        EXPECT_EQ(teste::ler_arquivo(padrao() / "n64" / "sub" / "b.z64"), "rom b, maior");
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        EXPECT_FALSE(paths::existe_sem_seguir(velha));
        // The copy's older version of the save is not in the library: it stays, named.
        const fs::path copia = paths::existe_sem_seguir(para) ? para : copia_de(para);
        if (c.regravado) {
            EXPECT_EQ(arquivos_em(copia), std::vector<std::string>{"snes/a.sfc"});
            EXPECT_NE(relato.texto.find(copia.string() + "\n  snes/a.sfc"), std::string::npos) << relato.texto;
            fs::remove_all(copia);
        }
        for (const fs::path& p : {para, copia_de(para)}) EXPECT_FALSE(paths::existe_sem_seguir(p)) << p;
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
    }
}

// An old folder that may not be renamed (its parent takes no changes) is found before the
// copy takes the new name: the copy goes, and the library, the setting and the link stay.
// Nothing is left for later starts or moves to trip on.
TEST_F(Mudanca, PastaAntigaQueNaoPodeSerRenomeadaDesfazAMudanca) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path aqui = raiz() / "disco" / "jogos";
    do_zero(aqui);
    install::change_roms_dir(aqui);  // within one disk: a rename
    const fs::path la = outro.p / "jogos";
    {
        teste::ArquivoImutavel preso(aqui.parent_path());
        if (!preso.disponivel()) GTEST_SKIP() << "sem o atributo imutável neste sistema de arquivos";
        try {
            install::change_roms_dir(la);
            ADD_FAILURE() << "mudou uma pasta que não pode ser renomeada";
        } catch (const mudanca::ErroMudanca& e) {
            EXPECT_EQ(std::string(e.what()), "A pasta dos jogos " + aqui.string() +
                                                 " não pode ser renomeada (sem permissão), e sem isso ela não "
                                                 "sai do lugar. Nada foi movido.");
        }
        inteira(aqui);
        EXPECT_EQ(db::get_setting("roms_dir"), aqui.string());
        EXPECT_EQ(fs::read_symlink(padrao()), aqui);
        EXPECT_FALSE(paths::existe_sem_seguir(la));
        EXPECT_FALSE(paths::existe_sem_seguir(outro.p / ("jogos" + std::string(mudanca::SUFIXO_COPIA))));
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_FALSE(mudanca::retomar());
    }
    EXPECT_FALSE(install::change_roms_dir(la).has_value());
    so_em(la, aqui, la);
}

// The root of a mounted disk is refused as the new place before anything is written: it
// cannot take another folder's place, and the copy would grow beside it on another disk.
TEST_F(Mudanca, RaizDeUmDiscoNaoRecebeAPastaDosJogos) {
    if (sem_namespace()) GTEST_SKIP() << "unshare -m recusado";
    const fs::path disco = raiz() / "cartao";
    do_zero(disco);
    fs::create_directories(disco);
    fs::remove(raiz() / "erro_do_filho.txt");
    const auto r = mover_em_disco(disco, "size=1m", disco);
    ASSERT_TRUE(r.termino.sucesso()) << r.saida;
    EXPECT_EQ(teste::ler_arquivo(raiz() / "erro_do_filho.txt"),
              "A pasta " + disco.string() +
                  " é a raiz de um disco e não pode receber a pasta dos jogos. Escolha uma pasta dentro dele, como " +
                  (disco / "roms").string() + ". Nada foi movido.");
    inteira(padrao());
    EXPECT_EQ(db::get_setting("roms_dir"), "");
    EXPECT_FALSE(paths::existe_sem_seguir(raiz() / ("cartao" + std::string(mudanca::SUFIXO_COPIA))));
    EXPECT_FALSE(mudanca::ler_marcador().has_value());
}

// Something took the new place while the library was copied: the copy cannot take its name,
// so the old folder keeps its own and the copy goes. The marker is back at the copy's stage
// before the copy is deleted.
TEST_F(Mudanca, DestinoOcupadoDuranteACopiaDesfazAMudanca) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    bool ocupado = false;
    std::optional<std::string> etapa_ao_desfazer;
    mudanca::detail::gancho_etapa() = [&](std::string_view etapa) {
        if (etapa == "copia" && !ocupado) {
            ocupado = true;
            teste::escrever_arquivo(para / "de_outro.txt", "outro programa");
        }
        if (etapa == "desfazendo") etapa_ao_desfazer = mudanca::ler_marcador().value_or(mudanca::Marcador{}).etapa;
    };
    try {
        install::change_roms_dir(para);
        ADD_FAILURE() << "a mudança foi por cima do que ocupou o destino";
    } catch (const mudanca::ErroMudanca& e) {
        EXPECT_EQ(std::string(e.what()).rfind("A cópia da pasta dos jogos não pôde tomar o nome " + para.string(), 0),
                  0u)
            << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with(" Nada foi movido.")) << e.what();
    }
    mudanca::detail::gancho_etapa() = nullptr;
    EXPECT_EQ(etapa_ao_desfazer, std::optional<std::string>(mudanca::ETAPA_COPIA));
    inteira(padrao());
    EXPECT_EQ(db::get_setting("roms_dir"), "");
    EXPECT_EQ(teste::ler_arquivo(para / "de_outro.txt"), "outro programa");
    EXPECT_FALSE(paths::existe_sem_seguir(velha_de(padrao())));
    EXPECT_FALSE(paths::existe_sem_seguir(outro.p / ("jogos" + std::string(mudanca::SUFIXO_COPIA))));
    EXPECT_FALSE(mudanca::ler_marcador().has_value());
    EXPECT_FALSE(mudanca::em_andamento());
}

// A marker at "copiado" whose new place is not the whole copy this move made (the copy deleted
// by the player after a stop, a partial copy, a folder of something else, a count that is not
// what the copy holds, a folder of the player's that holds the library's very files, names,
// sizes and times, under the copy's name or the new one, but is not the copy) is undone at
// the next start: the library, the setting and every folder without the move's proof stay as
// they are. A whole copy with its proof is finished. A marker of an earlier version, without
// proofs, is kept aside with everything left as it is.
TEST_F(Mudanca, CopiadoSemABibliotecaInteiraNoNovoLugarEDesfeito) {
    const fs::path para = raiz() / "disco" / "jogos";
    enum class Novo { vazio, documentos, copia_parcial, copia_inteira, igual_no_destino };
    enum class Prova { da_copia, de_outra, nenhuma };
    struct Caso {
        const char* nome;
        Novo novo;
        nlohmann::json contagem;
        Prova prova;
        bool concluida;
    };
    auto outra_contagem = contagem_da_biblioteca();
    outra_contagem["arquivos"] = outra_contagem["arquivos"].get<std::int64_t>() + 1;
    const Caso casos[] = {
        {"cópia apagada, destino vazio", Novo::vazio, contagem_da_biblioteca(), Prova::de_outra, false},
        {"destino com documentos", Novo::documentos, contagem_da_biblioteca(), Prova::de_outra, false},
        {"cópia parcial", Novo::copia_parcial, contagem_da_biblioteca(), Prova::da_copia, false},
        // Counts decide nothing: the copy holds the library, compared by content.
        {"cópia inteira com outra contagem", Novo::copia_inteira, outra_contagem, Prova::da_copia, true},
        {"cópia inteira", Novo::copia_inteira, contagem_da_biblioteca(), Prova::da_copia, true},
        {"pasta igual no nome da cópia, sem a prova", Novo::copia_inteira, contagem_da_biblioteca(), Prova::de_outra,
         false},
        {"pasta igual no destino, sem a prova", Novo::igual_no_destino, contagem_da_biblioteca(), Prova::de_outra,
         false},
        {"registro de uma versão anterior", Novo::copia_inteira, contagem_da_biblioteca(), Prova::nenhuma, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        do_zero(para);
        fs::remove(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO);
        const fs::path outra = raiz() / "disco" / "outra";
        fs::create_directories(outra);
        switch (c.novo) {
        case Novo::vazio: fs::create_directories(para); break;
        case Novo::documentos: teste::escrever_arquivo(para / "carta.txt", "minha carta"); break;
        case Novo::copia_parcial: teste::escrever_arquivo(copia_de(para) / "snes" / "a.sfc", "rom a"); break;
        case Novo::copia_inteira: copiar_como_a_mudanca(padrao(), copia_de(para)); break;
        case Novo::igual_no_destino: copiar_como_a_mudanca(padrao(), para); break;
        }
        nlohmann::json j = {{"de", padrao().string()},
                            {"para", para.string()},
                            {"etapa", "copiado"},
                            {"pid", static_cast<std::int64_t>(::getppid())}};
        j.update(c.contagem);
        if (c.prova != Prova::nenhuma) {
            j.update(prova(padrao(), para));
            j["ficha_copia"] = ficha_em(c.prova == Prova::da_copia ? copia_de(para) : outra);
        }
        gravar_marcador(j);

        EXPECT_TRUE(mudanca::retomar());
        fs::remove_all(outra);
        EXPECT_EQ(fs::exists(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO), c.prova == Prova::nenhuma);
        if (c.concluida) {
            so_em(para, padrao(), para);
            continue;
        }
        inteira(padrao());
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        EXPECT_EQ(paths::roms_dir(), padrao());
        EXPECT_FALSE(paths::existe_sem_seguir(velha_de(padrao())));
        EXPECT_FALSE(fs::exists(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR));
        // Only the copy with its proof goes.
        if (c.novo == Novo::copia_inteira && c.prova != Prova::da_copia) {
            inteira(copia_de(para));
            fs::remove_all(copia_de(para));
        }
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
        switch (c.novo) {
        case Novo::vazio: EXPECT_TRUE(fs::is_directory(para) && fs::is_empty(para)); break;
        case Novo::documentos:
            EXPECT_EQ(arquivos_em(para), std::vector<std::string>{"carta.txt"});
            EXPECT_EQ(teste::ler_arquivo(para / "carta.txt"), "minha carta");
            break;
        case Novo::igual_no_destino: inteira(para); break;
        default: EXPECT_FALSE(paths::existe_sem_seguir(para));
        }
    }
}

// A move to another disk stopped once the copy was done, whose new disk is then taken out
// with the copy on it: the next start undoes the move while the old folder is whole (back to
// its name when it had stepped aside; the setting and the link name it again), and records
// the copy it cannot reach apart from the marker, telling the player: no new games folder is
// refused for it. With the disk back, the copy goes (under either name) when it is still what
// the move copied, and a later move to the same place is made afresh. A copy the player
// changed meanwhile is left alone. Once the setting names the new folder the move only goes
// forward: the start waits for that disk (naming the old folder that is there), and finishes
// the move when it is back.
TEST_F(Mudanca, NovoDiscoTiradoDepoisDaCopiaDesfazAMudanca) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    const fs::path fora = outro.p.string() + "-fora";
    const fs::path registro = paths::DATA_DIR / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json");
    struct Caso {
        const char* etapa;
        bool espera;
        bool mexida = false;  // the player adds a file to the copy while the disk is out
    };
    for (const Caso c : {Caso{"copiado", false}, Caso{"afastada", false}, Caso{"renomeado", false},
                         Caso{"renomeado", false, true}, Caso{"configurado", true}, Caso{"apagando", true}}) {
        SCOPED_TRACE(std::string(c.etapa) + (c.mexida ? " (cópia mexida)" : ""));
        do_zero(para);
        const auto r = lx::executar(filho(para, c.etapa), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        fs::rename(outro.p, fora);

        const auto relato = mudanca::retomar();
        EXPECT_FALSE(mudanca::em_andamento());
        if (c.espera) {
            EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::esperando);
            EXPECT_EQ(relato.texto.rfind(esperando(para), 0), 0u) << relato.texto;
            EXPECT_NE(relato.texto.find("A pasta " + velha_de(padrao()).string() + " está lá, com a marca desta mudança."),
                      std::string::npos)
                << relato.texto;
            ASSERT_TRUE(mudanca::ler_marcador().has_value());
            EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find(esperando(para)), std::string::npos);
            EXPECT_TRUE(fs::is_directory(velha_de(padrao())));
            fs::rename(fora, outro.p);
            EXPECT_TRUE(mudanca::retomar());
            so_em(para, padrao(), para);
            continue;
        }
        inteira(padrao());
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        EXPECT_EQ(paths::roms_dir(), padrao());
        EXPECT_FALSE(paths::existe_sem_seguir(velha_de(padrao())));
        EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::pendente);
        EXPECT_NE(relato.texto.find("A cópia deixada na pasta " + outro.p.string() +
                                    " será apagada quando o disco dela for conectado de novo."),
                  std::string::npos)
            << relato.texto;
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        ASSERT_TRUE(fs::is_regular_file(registro));
        // Nothing new at the next start while the disk is out.
        EXPECT_FALSE(mudanca::retomar());
        EXPECT_TRUE(mudanca::retomar().texto.empty());
        ASSERT_TRUE(fs::is_regular_file(registro));

        // Back: the copy goes, but for what the player put in it.
        const fs::path copia_fora = fs::exists(fora / "jogos") ? fora / "jogos" : copia_de(fora / "jogos");
        ASSERT_TRUE(fs::is_directory(copia_fora));
        if (c.mexida) teste::escrever_arquivo(copia_fora / "meu.txt", "do jogador");
        fs::rename(fora, outro.p);
        const auto volta = mudanca::retomar();
        EXPECT_EQ(volta.desfecho,
                  c.mexida ? mudanca::Relato::Desfecho::copia_mantida : mudanca::Relato::Desfecho::copia_apagada);
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_FALSE(fs::exists(registro));
        inteira(padrao());
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        if (c.mexida) {
            // Only what the library holds the same went: the player's file stays, named.
            const fs::path mexida = outro.p / copia_fora.filename();
            EXPECT_EQ(arquivos_em(mexida), std::vector<std::string>{"meu.txt"});
            EXPECT_NE(volta.texto.find(mexida.string() + "\n  meu.txt"), std::string::npos) << volta.texto;
            EXPECT_EQ(teste::ler_arquivo(mexida / "meu.txt"), "do jogador");
            fs::remove_all(mexida);
            continue;
        }
        EXPECT_EQ(volta.desfecho, mudanca::Relato::Desfecho::copia_apagada);
        EXPECT_FALSE(paths::existe_sem_seguir(para));
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
        // A later move to the same place moves the library, not the stale copy.
        teste::escrever_arquivo(padrao() / "snes" / "depois.sav", "mais novo");
        EXPECT_FALSE(install::change_roms_dir(para).has_value());
        so_em(para, padrao(), para);
        EXPECT_EQ(teste::ler_arquivo(para / "snes" / "depois.sav"), "mais novo");
    }
}

// While a move waits for its old folder (a card taken out during the copy), a new games folder
// is taken all the same, empty or not: it is made, the setting names it, and the waiting
// marker and its partial copy stay. With the card back, that marker no longer describes the
// games folder: it is set aside, naming the folders to look at, and nothing is deleted. A
// library on a card named through a link at the default place is refused plainly (the link
// leads nowhere) unless the new folder holds something, with or without a move waiting.
TEST_F(Mudanca, NovaPastaAceitaEnquantoUmaMudancaEsperaPeloDisco) {
    const fs::path para = raiz() / "disco" / "jogos";
    const fs::path fora = raiz() / "cartao-fora";
    struct Caso {
        const char* nome;
        bool no_cartao;  // the library on a card, the default place a link to it
        bool destino_cheio;
        bool com_marcador;
        bool aceita;
    };
    const Caso casos[] = {
        {"biblioteca no lugar padrão, destino vazio", false, false, true, true},
        {"biblioteca no lugar padrão, destino com arquivos", false, true, true, true},
        {"biblioteca no cartão, destino vazio", true, false, true, false},
        {"biblioteca no cartão, destino com arquivos", true, true, true, true},
        {"biblioteca no cartão, sem mudança esperando", true, false, false, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        do_zero(para);
        fs::remove_all(raiz() / "cartao");
        fs::remove_all(fora);
        fs::path de = padrao();
        if (c.no_cartao) {
            de = raiz() / "cartao" / "jogos";
            install::change_roms_dir(de);
            ASSERT_EQ(fs::read_symlink(padrao()), de);
        }
        const std::string ajuste = db::get_setting("roms_dir");
        if (c.com_marcador) {
            teste::escrever_arquivo(copia_de(para) / "snes" / "a.sfc", "rom a");
            nlohmann::json j = {{"de", de.string()}, {"para", para.string()}, {"etapa", "copia"}, {"pid", 1}};
            j.update(prova(de, para));
            j["ficha_copia"] = ficha_em(copia_de(para));
            gravar_marcador(j);
        }
        fs::rename(de, fora);
        const fs::path nova = raiz() / "nova";
        fs::remove_all(nova);
        if (c.destino_cheio) teste::escrever_arquivo(nova / "x.txt", "do jogador");

        if (c.aceita) {
            EXPECT_NO_THROW(install::change_roms_dir(nova));
            EXPECT_EQ(db::get_setting("roms_dir"), nova.string());
            EXPECT_TRUE(fs::is_directory(nova));
        } else {
            try {
                install::change_roms_dir(nova);
                ADD_FAILURE() << "a pasta nova foi aceita";
            } catch (const mudanca::ErroMudanca& e) {
                EXPECT_EQ(std::string(e.what()), "A pasta dos jogos " + padrao().string() + " é um atalho para " +
                                                     de.string() +
                                                     ", que não foi encontrada. Se ela fica num disco removível, "
                                                     "conecte-o e tente de novo. Nada foi movido.");
            }
            EXPECT_EQ(db::get_setting("roms_dir"), ajuste);
            EXPECT_EQ(fs::read_symlink(padrao()), de);
            EXPECT_FALSE(paths::existe_sem_seguir(nova));
        }
        if (c.destino_cheio) {
            EXPECT_EQ(arquivos_em(nova), std::vector<std::string>{"x.txt"});
        }
        EXPECT_EQ(mudanca::ler_marcador().has_value(), c.com_marcador);
        if (c.com_marcador) {
            EXPECT_EQ(teste::ler_arquivo(copia_de(para) / "snes" / "a.sfc"), "rom a");
        }
        EXPECT_FALSE(mudanca::em_andamento());

        // The card back: the library is where it was, whole (the default place, made a link
        // to the new folder, gives its name back to the card's folder here).
        if (fs::is_symlink(de)) fs::remove(de);
        fs::rename(fora, de);
        const auto relato = mudanca::retomar();
        inteira(de);
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        if (!c.com_marcador) continue;
        if (c.aceita) {
            EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::de_lado);
            EXPECT_NE(relato.texto.find("\n" + copia_de(para).string()), std::string::npos) << relato.texto;
            EXPECT_EQ(teste::ler_arquivo(copia_de(para) / "snes" / "a.sfc"), "rom a");
            EXPECT_EQ(db::get_setting("roms_dir"), nova.string());
        } else {
            EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::desfeita);
            EXPECT_TRUE(fs::equivalent(paths::roms_dir(), de));
            EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
        }
    }
}

// A games folder chosen while the current one's disk is out (the setting names a folder on a
// card, the default place holds nothing): the folder is made and the setting names it, or,
// when it cannot be made, the choice is refused and the setting stays. Never a success that
// names a folder that is not there.
TEST_F(Mudanca, PastaEscolhidaComODiscoForaECriadaOuRecusada) {
    const fs::path de = raiz() / "cartao" / "jogos";
    const fs::path fora = raiz() / "cartao-fora";
    struct Caso {
        const char* nome;
        fs::path nova;
        bool criada;
    };
    const Caso casos[] = {
        {"pasta nova", raiz() / "outro" / "jogos", true},
        {"atalho para nada", raiz() / "atalho-quebrado", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        do_zero(de);
        fs::remove_all(raiz() / "cartao");
        fs::remove_all(fora);
        fs::remove_all(c.nova);
        install::change_roms_dir(de);
        fs::remove(padrao());
        fs::rename(raiz() / "cartao", fora);
        if (!c.criada) fs::create_directory_symlink(raiz() / "nada", c.nova);

        if (c.criada) {
            EXPECT_NO_THROW(install::change_roms_dir(c.nova));
            EXPECT_TRUE(paths::e_pasta_real(c.nova));
            EXPECT_EQ(db::get_setting("roms_dir"), c.nova.string());
            EXPECT_EQ(paths::roms_dir(), c.nova);
        } else {
            try {
                install::change_roms_dir(c.nova);
                ADD_FAILURE() << "aceitou uma pasta que não existe";
            } catch (const mudanca::ErroMudanca& e) {
                EXPECT_EQ(std::string(e.what()).rfind("A pasta " + c.nova.string() + " não pôde ser criada (", 0), 0u)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find("). A pasta dos jogos não mudou."), std::string::npos) << e.what();
            }
            EXPECT_EQ(db::get_setting("roms_dir"), de.string());
            fs::remove(c.nova);
        }
        fs::remove_all(raiz() / "cartao");
        fs::rename(fora, raiz() / "cartao");
        inteira(de);
    }
}

// A new games folder named as the move names its own folders (the old folder's aside name,
// with or without a number, a folder inside one, a copy's name) is refused before anything is
// written: an aside name would be deleted as the old folder once the move ends. A leftover
// of an earlier move, with the player's files in it, is not taken as the games folder either.
// What the start reports and what a refused move says reach the player in the player's
// language; the failure's own message (logs, callers) stays in Portuguese.
TEST_F(Mudanca, RelatoEErrosNaLinguaDoJogador) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path la = outro.p / "jogos";
    struct Caso {
        const char* lingua;
        const char* concluida;
        const char* nome_usado;
        const char* em_andamento;
    };
    const Caso casos[] = {
        {"en", "An interrupted move of the games folder was finished: the games are in ",
         "The folder ", "The games folder is being moved."},
        {"es", "Se terminó un traslado interrumpido de la carpeta de juegos: los juegos están en ", "La carpeta ",
         "La carpeta de juegos se está moviendo."},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        do_zero(la);
        const auto r = lx::executar(filho(la, "configurado"), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        i18n::set_language(c.lingua);
        const auto relato = mudanca::retomar();
        EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::concluida);
        EXPECT_EQ(relato.texto, c.concluida + la.string() + ".");
        EXPECT_EQ(relato.registro,
                  "Uma mudança interrompida da pasta dos jogos foi concluída: os jogos estão em " + la.string() + ".");
        try {
            mudanca::exigir_nome_livre(velha_de(padrao()));
            ADD_FAILURE() << "a name the move uses was taken";
        } catch (const mudanca::ErroMudanca& e) {
            EXPECT_EQ(std::string(e.what()).rfind("A pasta " + velha_de(padrao()).string() + " tem um nome", 0), 0u)
                << e.what();
            EXPECT_EQ(std::string(e.na_lingua()).rfind(c.nome_usado + velha_de(padrao()).string(), 0), 0u)
                << e.na_lingua();
            EXPECT_EQ(para_o_jogador(e), e.na_lingua());
        }
        const mudanca::MudancaEmAndamento andamento;
        EXPECT_EQ(std::string(andamento.what()), mudanca::MSG_EM_ANDAMENTO);
        EXPECT_EQ(std::string(andamento.na_lingua()).rfind(c.em_andamento, 0), 0u) << andamento.na_lingua();
        i18n::set_language("pt");
    }
}

// A record set aside says why in the player's language; the log keeps the Portuguese.
TEST_F(Mudanca, RegistroPostoDeLadoDizOMotivoNaLinguaDoJogador) {
    struct Caso {
        const char* lingua;
        const char* marcador;
        const char* motivo;
    };
    const Caso casos[] = {
        {"en", "[1, 2]", "(it is not a JSON object)"},
        {"es", "[1, 2]", "(no es un objeto JSON)"},
        {"en", R"({"de": "/a", "para": "/a/b", "etapa": "copiando", "ficha_de": "1:2"})",
         "(\"de\", \"para\" or \"etapa\" not valid)"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        fs::remove(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO);
        teste::escrever_arquivo(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR, c.marcador);
        i18n::set_language(c.lingua);
        const auto relato = mudanca::retomar();
        i18n::set_language("pt");
        EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::de_lado);
        EXPECT_NE(relato.texto.find(c.motivo), std::string::npos) << relato.texto;
        EXPECT_EQ(relato.texto.find("não é"), std::string::npos) << relato.texto;
        EXPECT_EQ(relato.registro.rfind("Um registro de mudança da pasta dos jogos não pôde ser usado (", 0), 0u)
            << relato.registro;
        EXPECT_TRUE(fs::exists(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO));
    }
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("posto de lado, nada foi movido nem apagado: não é um objeto JSON"),
              std::string::npos);
}

TEST_F(Mudanca, NomeQueAMudancaUsaNaoServeDeNovaPasta) {
    const fs::path velha = velha_de(padrao());
    const std::string lado = velha.filename().string();
    const std::string copia = "jogos" + std::string(mudanca::SUFIXO_COPIA);
    struct Caso {
        fs::path nova;
        std::string nome;  // the name refused
        bool sobra;  // a leftover of an earlier move is at `velha`
    };
    const Caso casos[] = {
        {velha, lado, false},
        {velha / "jogos", lado, false},
        {velha.string() + "-2", lado + "-2", false},
        {fs::path(velha.string() + "-13") / "a" / "b", lado + "-13", false},
        {raiz() / "disco" / copia, copia, false},
        {raiz() / copia / "jogos", copia, false},
        {velha, lado, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nova.string() + (c.sobra ? " (com sobra)" : ""));
        do_zero(raiz() / "nenhuma");
        for (const fs::path& p : {velha, fs::path(velha.string() + "-2"), fs::path(velha.string() + "-13"),
                                  raiz() / "disco", raiz() / copia})
            fs::remove_all(p);
        if (c.sobra) teste::escrever_arquivo(velha / "snes" / "velho.sav", "antigo");
        try {
            install::change_roms_dir(c.nova);
            ADD_FAILURE() << "a pasta nova foi aceita";
        } catch (const mudanca::ErroMudanca& e) {
            EXPECT_EQ(std::string(e.what()), "A pasta " + c.nova.string() +
                                                 " tem um nome que o TAVIX usa ao mudar a pasta dos jogos (" + c.nome +
                                                 "). Escolha outra pasta. Nada foi movido.");
        }
        inteira(padrao());
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        if (c.sobra) {
            EXPECT_EQ(arquivos_em(velha), std::vector<std::string>{"snes/velho.sav"});
        } else {
            for (const fs::path& p : {velha, fs::path(velha.string() + "-2"), fs::path(velha.string() + "-13"),
                                      raiz() / "disco", raiz() / copia})
                EXPECT_FALSE(paths::existe_sem_seguir(p)) << p;
        }
    }
}

// A copy is there when it is at its path with its token: the copy's disk taken out, leaving
// an empty folder where it was mounted, is out. A move stopped during its copy, or once it was done, is undone with the copy recorded
// until that disk is back (never "undone" onto a copy it cannot see, which would stay on the
// disk recorded nowhere); with the disk back the copy goes.
TEST_F(Mudanca, DiscoNovoForaComAPastaDeMontagemVaziaNaoEVisto) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    const fs::path fora = outro.p.string() + "-fora";
    const fs::path montagem = raiz() / "montagem-vazia";  // on the system's disk
    for (const char* parada : {"copia", "copiado"}) {
        SCOPED_TRACE(parada);
        do_zero(para);
        const auto r = lx::executar(filho(para, parada), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        ASSERT_TRUE(fs::is_directory(copia_de(para)));
        fs::rename(outro.p, fora);
        fs::create_directories(montagem);
        fs::create_directory_symlink(montagem, outro.p);

        const auto relato = mudanca::retomar();
        EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::pendente) << relato.texto;
        inteira(padrao());
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_TRUE(fs::is_empty(montagem));
        EXPECT_TRUE(fs::is_directory(copia_de(fora / "jogos")));

        fs::remove(outro.p);
        fs::rename(fora, outro.p);
        EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::copia_apagada);
        so_em(padrao(), padrao(), para);
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
    }
}

// The same in a private mount namespace: the new disk a real tmpfs, unmounted after the stop
// (its mount folder left empty) and mounted again before the next start.
TEST(DISABLED_MudancaMontagem, DesmontadoEsperaMontadoApaga) {
    const char* raiz_env = std::getenv("TAVIX_MUDANCA_RAIZ");
    if (!raiz_env) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz_env, 1);
    core::inicializar();
    const fs::path raiz = raiz_env;
    const fs::path guarda = raiz / "guarda";   // the tmpfs, mounted once, never unmounted
    const fs::path cartao = raiz / "cartao";   // where the card is mounted (a bind of the tmpfs)
    fs::create_directories(guarda);
    fs::create_directories(cartao);
    ASSERT_EQ(::mount("tmpfs", guarda.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    fs::create_directories(guarda / "disco");
    auto montar = [&] { return ::mount((guarda / "disco").c_str(), cartao.c_str(), nullptr, MS_BIND, nullptr); };
    ASSERT_EQ(montar(), 0) << std::strerror(errno);
    const fs::path para = cartao / "jogos";
    // A move to the card, stopped once the copy is done.
    lx::OpcoesProcesso op;
    op.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
               "--gtest_filter=DISABLED_MudancaFilho.MoveAte"};
    auto env = paths::clean_env();
    env["TAVIX_MUDANCA_RAIZ"] = raiz.string();
    env["TAVIX_MUDANCA_PARA"] = para.string();
    env["TAVIX_MUDANCA_PARAR"] = "copiado";
    env["TAVIX_MUDANCA_SINAL"] = "KILL";
    env["TAVIX_MUDANCA_ERRO"] = (raiz / "erro_do_filho.txt").string();
    op.ambiente = env;
    const auto r = lx::executar(op, std::chrono::seconds(60), std::chrono::seconds(1));
    ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
    ASSERT_TRUE(fs::is_directory(cartao / ("jogos" + std::string(mudanca::SUFIXO_COPIA))));
    ASSERT_EQ(::umount2(cartao.c_str(), 0), 0) << std::strerror(errno);
    ASSERT_TRUE(fs::is_directory(cartao));

    EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::pendente);
    EXPECT_TRUE(fs::is_empty(cartao));
    EXPECT_TRUE(fs::is_directory(guarda / "disco" / ("jogos" + std::string(mudanca::SUFIXO_COPIA))));
    EXPECT_EQ(db::get_setting("roms_dir"), "");
    EXPECT_EQ(teste::ler_arquivo(paths::DEFAULT_ROMS_DIR / "snes" / "a.sfc"), "rom a");

    ASSERT_EQ(montar(), 0) << std::strerror(errno);
    EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::copia_apagada);
    EXPECT_FALSE(fs::exists(cartao / ("jogos" + std::string(mudanca::SUFIXO_COPIA))));
    EXPECT_TRUE(fs::is_empty(guarda / "disco"));
    EXPECT_EQ(teste::ler_arquivo(paths::DEFAULT_ROMS_DIR / "snes" / "a.sfc"), "rom a");
}

TEST_F(Mudanca, DiscoNovoDesmontadoNumNamespaceEsperaPeloDisco) {
    if (sem_namespace()) GTEST_SKIP() << "unshare -m recusado";
    do_zero(raiz() / "cartao" / "jogos");
    lx::OpcoesProcesso op;
    op.argv = {"unshare", "-m", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
               "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_MudancaMontagem.DesmontadoEsperaMontadoApaga"};
    auto env = paths::clean_env();
    env["TAVIX_MUDANCA_RAIZ"] = raiz().string();
    op.ambiente = env;
    const auto r = lx::executar(op, std::chrono::seconds(120), std::chrono::seconds(1));
    EXPECT_TRUE(r.termino.sucesso()) << r.saida;
    EXPECT_NE(r.saida.find("[  PASSED  ] 1 test"), std::string::npos) << r.saida;
}

// A move to another disk stopped once the copy was done (or once the old folder stepped
// aside), after which the emulator writes a newer save into the old folder and the old
// folder's card is taken out (its folder gone, or an empty folder of another device in its
// place): the start does not finish the move on the new disk, which would leave that save
// behind recorded nowhere. It waits for the old folder; with the card back the move is
// undone, the newer save in the library.
TEST_F(Mudanca, PastaAntigaNumDiscoForaEEsperada) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path cartao = raiz() / "cartao";
    const fs::path fora = raiz() / "cartao-fora";
    const fs::path de = cartao / "jogos";
    const fs::path para = outro.p / "jogos";
    OutroDisco montagem;  // an empty folder of another device
    if (montagem.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    struct Caso {
        const char* parada;
        bool pasta_de_montagem;
    };
    for (const Caso c : {Caso{"copiado", false}, Caso{"copiado", true}, Caso{"afastada", false}}) {
        SCOPED_TRACE(std::string(c.parada) + (c.pasta_de_montagem ? ", pasta de montagem vazia" : ""));
        fs::remove_all(cartao);
        fs::remove_all(fora);
        do_zero(para);
        install::change_roms_dir(de);
        const auto r = lx::executar(filho(para, c.parada), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        const fs::path onde = paths::e_pasta_real(de) ? de : velha_de(de);
        teste::escrever_arquivo(onde / "snes" / "a.sfc", "rom a, salva de novo");
        fs::last_write_time(onde / "snes" / "a.sfc", fs::file_time_type::clock::now() + std::chrono::minutes(5));
        fs::rename(cartao, fora);
        if (c.pasta_de_montagem) fs::create_directory_symlink(montagem.p, cartao);

        // The copy is whole: the move finishes, and the old folder on the disk that is out waits
        // for it under a record of its own, named to the player.
        const auto relato = mudanca::retomar();
        EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::concluida);
        EXPECT_NE(relato.texto.find("A pasta antiga " + velha_de(de).string()), std::string::npos) << relato.texto;
        EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        inteira(para);
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_TRUE(fs::exists(paths::DATA_DIR / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json")));

        if (c.pasta_de_montagem) fs::remove(cartao);
        fs::rename(fora, cartao);
        // Back: the newer save goes into the library, the rest of the old folder goes.
        EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::concluida);
        EXPECT_EQ(teste::ler_arquivo(para / "snes" / "a.sfc"), "rom a, salva de novo");
        EXPECT_EQ(teste::ler_arquivo(para / "snes" / ("a.sfc" + std::string(mudanca::SUFIXO_ANTERIOR))), "rom a");
        EXPECT_EQ(teste::ler_arquivo(para / "n64" / "sub" / "b.z64"), "rom b, maior");
        EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        for (const fs::path& p : {velha_de(de), de, copia_de(para)}) EXPECT_FALSE(paths::existe_sem_seguir(p)) << p;
        EXPECT_FALSE(fs::exists(paths::DATA_DIR / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json")));
    }
}

// A copy on a disk that is out never refuses a new games folder while the library is whole
// where the setting names it: the new folder is taken, the record of the copy stays, and the
// copy goes once its disk is back.
TEST_F(Mudanca, CopiaNumDiscoForaNaoRecusaNovaPasta) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    const fs::path fora = outro.p.string() + "-fora";
    const fs::path registro = paths::DATA_DIR / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json");
    const fs::path nova = raiz() / "disco" / "nova";
    for (const bool com_inicio : {false, true}) {
        SCOPED_TRACE(com_inicio ? "um início antes" : "direto");
        do_zero(para);
        fs::remove_all(nova);
        const auto r = lx::executar(filho(para, "copia"), std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
        fs::rename(outro.p, fora);
        if (com_inicio) {
            EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::pendente);
        }

        EXPECT_FALSE(install::change_roms_dir(nova).has_value());
        inteira(nova);
        EXPECT_EQ(db::get_setting("roms_dir"), nova.string());
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        ASSERT_TRUE(fs::is_regular_file(registro));
        EXPECT_TRUE(fs::is_directory(copia_de(fora / "jogos")));

        fs::rename(fora, outro.p);
        EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::copia_apagada);
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
        EXPECT_FALSE(fs::exists(registro));
        inteira(nova);
        EXPECT_EQ(db::get_setting("roms_dir"), nova.string());
    }
}

// An undone move's record deletes only its own copy, known by its token: a folder of the
// player's under the copy's name, or the new name, that holds as many files and bytes as the
// record says but does not carry the token stays (and the record waits for its copy); the
// copy itself goes.
TEST_F(Mudanca, DesfeitoSoApagaACopiaComProva) {
    const fs::path para = raiz() / "disco" / "jogos";
    struct Caso {
        const char* nome;
        bool no_nome_da_copia;
        bool com_prova;
        bool apagada;
    };
    for (const Caso c : {Caso{"cópia", true, true, true}, Caso{"cópia no nome novo", false, true, true},
                         Caso{"pasta do jogador no nome da cópia", true, false, false},
                         Caso{"pasta do jogador no nome novo", false, false, false}}) {
        SCOPED_TRACE(c.nome);
        do_zero(para);
        const fs::path onde = c.no_nome_da_copia ? copia_de(para) : para;
        fs::create_directories(onde.parent_path());
        copiar_como_a_mudanca(padrao(), onde);
        const fs::path outra = raiz() / "disco" / "outra";
        fs::create_directories(outra);
        nlohmann::json j = {{"de", padrao().string()}, {"para", para.string()}, {"etapa", "desfeito"}, {"pid", 1}};
        j.update(contagem_da_biblioteca());
        j.update(prova(padrao(), para));
        j["ficha_copia"] = ficha_em(c.com_prova ? onde : outra);
        gravar_marcador(j);

        // A record whose copy is not found keeps waiting for it, and names the folder that is
        // there without its token as such.
        const auto relato = mudanca::retomar();
        EXPECT_EQ(relato.desfecho,
                  c.apagada ? mudanca::Relato::Desfecho::copia_apagada : mudanca::Relato::Desfecho::pendente);
        if (!c.apagada) {
            EXPECT_NE(relato.texto.find("A pasta " + onde.string() + " está lá, mas sem a marca desta mudança."),
                      std::string::npos)
                << relato.texto;
        }
        fs::remove_all(outra);
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_EQ(fs::exists(paths::DATA_DIR / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json")), !c.apagada);
        inteira(padrao());
        if (c.apagada) {
            EXPECT_FALSE(paths::existe_sem_seguir(onde));
        } else {
            inteira(onde);
        }
        fs::remove_all(onde);
    }
}

// A damaged marker whose counts are 0 and 0, once the old folder's entries were all deleted
// (a stop before the aside folder itself went): the start finishes the move in the new folder,
// which is the library, instead of undoing onto the empty aside folder.
TEST_F(Mudanca, ContagemDeNadaNaoIdentificaAPastaAntigaEsvaziada) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    const auto r = lx::executar(filho(para, "configurado"), std::chrono::seconds(60), std::chrono::seconds(1));
    ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
    const fs::path velha = velha_de(padrao());
    for (const auto& e : fs::directory_iterator(velha)) fs::remove_all(e.path());
    auto j = nlohmann::json::parse(teste::ler_arquivo(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR));
    j["arquivos"] = 0;
    j["bytes"] = 0;
    gravar_marcador(j);

    EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::concluida);
    so_em(para, padrao(), para);
}

// A new folder typed as ".../x/.." is the folder x lies in: x is never made, and the setting
// names the folder that holds the library.
TEST_F(Mudanca, PastaComPontoPontoENormalizadaAntesDeTudo) {
    const fs::path para = raiz() / "disco" / "jogos";
    do_zero(para);
    EXPECT_FALSE(install::change_roms_dir(para / "x" / "..").has_value());
    so_em(para, padrao(), para);
    EXPECT_FALSE(paths::existe_sem_seguir(para / "x"));
    EXPECT_EQ(db::get_setting("roms_dir"), para.string());
}

// An undone move's copy, recorded while its disk was out, that the player then chooses as the
// games folder (it holds the games), and plays in, or renames to the new name and adds a save
// to: no later start deletes it, nor the save, and its record goes. A folder the setting names
// is never deleted, and nothing newer than a record is.
TEST_F(Mudanca, CopiaEscolhidaOuRenomeadaPeloJogadorNaoEApagada) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    const fs::path fora = outro.p.string() + "-fora";
    struct Caso {
        const char* nome;
        const char* parada;  // "renomeado": the copy has taken the new name; "copia": partial
        bool renomeia;       // the player renames the copy to the new name
        bool escolhe;        // ... and chooses it as the games folder
        bool salva;          // ... and a save is written in it
    };
    const Caso casos[] = {
        {"cópia inteira no nome novo, escolhida", "renomeado", false, true, false},
        {"cópia inteira no nome novo, escolhida, save regravado", "renomeado", false, true, true},
        {"cópia parcial renomeada, com um save novo", "copia", true, false, true},
        {"cópia parcial renomeada e escolhida", "copia", true, true, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        do_zero(para);
        ASSERT_TRUE(parar_filho(para, c.parada));
        fs::rename(outro.p, fora);
        EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::pendente);
        inteira(padrao());
        fs::rename(fora, outro.p);

        if (c.renomeia) fs::rename(copia_de(para), para);
        ASSERT_TRUE(fs::is_directory(para));
        if (c.escolhe) {
            EXPECT_FALSE(install::change_roms_dir(para).has_value());
            EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        }
        const fs::path save = para / "snes" / (c.renomeia ? "novo.sav" : "a.sfc");
        if (c.salva) {
            // Written by the emulator after the record was made.
            teste::escrever_arquivo(save, "rom A");
            fs::last_write_time(save, fs::file_time_type::clock::now() + std::chrono::seconds(2));
        }
        const auto antes = arquivos_em(para);

        mudanca::retomar();
        mudanca::retomar();
        ASSERT_TRUE(fs::is_directory(para));
        // Chosen, it is the library and nothing goes; else only what the library holds the
        // same goes, and the player's save stays.
        if (c.escolhe) {
            EXPECT_EQ(arquivos_em(para), antes);
        } else {
            EXPECT_EQ(arquivos_em(para), std::vector<std::string>{"snes/novo.sav"});
        }
        if (c.salva) {
            EXPECT_EQ(teste::ler_arquivo(save), "rom A");
        }
        EXPECT_EQ(db::get_setting("roms_dir"), c.escolhe ? para.string() : "");
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
        EXPECT_FALSE(fs::exists(paths::DATA_DIR / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json")));
        inteira(padrao());
        fs::remove_all(para);
    }
}

// On a real ext4 disk, stopped at every rename, unlink, rmdir and flush of a move to it; the
// disk is taken out before the next start (its mount folder left empty) and plugged back
// under another loop device, so another device number, before the start after that: the
// library is whole in exactly one place with the setting naming it, no copy or record is
// left, and a new games folder is taken.
TEST_F(Mudanca, DISABLED_Ext4ParadaEmCadaPassoComODiscoDeVoltaNoutroNumeroNoNamespace) {
    if (fora_do_namespace()) GTEST_SKIP() << "só num namespace de montagem próprio";
    Disco disco("ext4", raiz() / "disco.img", raiz() / "disco");
    const std::string falha = disco.criar();
    ASSERT_EQ(falha, "");
    const fs::path para = raiz() / "disco" / "jogos";
    const auto [f, registro, passos] =
        matriz(para, "rename,renameat,renameat2,unlink,unlinkat,rmdir,remove,fsync,fdatasync");
    so_em(para, padrao(), para);
    ASSERT_GE(passos.size(), 10u);
    for (const long n : passos) {
        SCOPED_TRACE("parada na operação " + std::to_string(n) + ": " + chamada(registro, n));
        do_zero(para);
        EXPECT_EQ(teste::parada::parar_em(f, n).sinal, SIGKILL);
        ASSERT_TRUE(disco.tirar()) << std::strerror(errno);
        mudanca::retomar();
        const auto antes = disco.dispositivo();
        ASSERT_TRUE(disco.religar());
        ASSERT_NE(disco.dispositivo(), antes);
        mudanca::retomar();
        tirar_copia_vazia(copia_de(para));
        so_em(db::get_setting("roms_dir") == para.string() ? para : padrao(), padrao(), para);
        if (HasFailure()) return;
    }
    // Nothing waits: a new games folder is taken.
    EXPECT_FALSE(install::change_roms_dir(raiz() / "terceira").has_value());
    inteira(raiz() / "terceira");
}

TEST_F(Mudanca, Ext4ParadaEmCadaPassoComODiscoDeVoltaNoutroNumero) {
    em_namespace_com_ext4("DISABLED_Ext4ParadaEmCadaPassoComODiscoDeVoltaNoutroNumeroNoNamespace");
}

// On a real ext4 disk, a move stopped at every step, whose disk is out at the next start (the
// move undone, its copy recorded); the player plugs the disk back and moves the library to the
// same folder again (deleting a folder when told to). The new folders get the inode numbers
// the earlier copy freed: no later start deletes the library, which is whole in the new folder
// with the setting naming it.
TEST_F(Mudanca, DISABLED_Ext4MudancaRepetidaNaoApagaABibliotecaNoNamespace) {
    if (fora_do_namespace()) GTEST_SKIP() << "só num namespace de montagem próprio";
    Disco disco("ext4", raiz() / "disco.img", raiz() / "disco");
    const std::string falha = disco.criar();
    ASSERT_EQ(falha, "");
    const fs::path para = raiz() / "disco" / "jogos";
    const auto [f, registro, passos] = matriz(para, "");
    ASSERT_FALSE(passos.empty());
    for (const long n : passos) {
        SCOPED_TRACE("parada na operação " + std::to_string(n) + ": " + chamada(registro, n));
        do_zero(para);
        EXPECT_EQ(teste::parada::parar_em(f, n).sinal, SIGKILL);
        ASSERT_TRUE(disco.tirar()) << std::strerror(errno);
        mudanca::retomar();
        ASSERT_TRUE(disco.montar()) << std::strerror(errno);
        // The player, in the same session, moves to the same folder again.
        std::string recusas;
        for (int tentativa = 0; tentativa < 3; ++tentativa) {
            try {
                install::change_roms_dir(para);
                break;
            } catch (const mudanca::ErroMudanca& e) {
                recusas += std::string(e.what()) + "\n";
                // "A pasta <copy> já existe e não é desta mudança. ... apague-a ...": done.
                if (std::string(e.what()).starts_with("A pasta " + copia_de(para).string() + " já existe"))
                    fs::remove_all(copia_de(para));
            }
        }
        SCOPED_TRACE(recusas);
        mudanca::retomar();
        mudanca::retomar();
        // The library whole in the new folder, named by the setting (when the undone move's copy
        // had taken the new name, the player's choice of it kept it, and the old folder stays
        // too); nothing of the moves left.
        inteira(para);
        EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        EXPECT_TRUE(fs::equivalent(paths::roms_dir(), para));
        EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_EQ(tirar_registros(), 0);
        if (HasFailure()) return;
    }
}

TEST_F(Mudanca, Ext4MudancaRepetidaNaoApagaABiblioteca) {
    em_namespace_com_ext4("DISABLED_Ext4MudancaRepetidaNaoApagaABibliotecaNoNamespace");
}

// Every record set aside is kept, each under a name of its own: a second damaged marker does
// not write over the first, which named the folders to check, and the start names the file it
// went to. A record of an undone move that cannot be read is set aside the same way and
// reported, not kept waiting in silence.
TEST_F(Mudanca, RegistrosPostosDeLadoFicamTodosEOIlegivelEDito) {
    const fs::path dados = paths::DATA_DIR;
    const std::string primeiro = R"({"de": "/a", "para": "/b/jogos", "etapa": "copiado"})";
    const std::string segundo = "[1, 2]";
    teste::escrever_arquivo(dados / mudanca::ARQUIVO_MARCADOR, primeiro);
    EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::de_lado);
    teste::escrever_arquivo(dados / mudanca::ARQUIVO_MARCADOR, segundo);
    const auto relato = mudanca::retomar();
    EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::de_lado);
    const fs::path segundo_arquivo = dados / "mudanca_pasta.recusado-2.json";
    EXPECT_NE(relato.texto.find(segundo_arquivo.string()), std::string::npos) << relato.texto;
    EXPECT_EQ(teste::ler_arquivo(dados / mudanca::ARQUIVO_RECUSADO), primeiro);
    EXPECT_EQ(teste::ler_arquivo(segundo_arquivo), segundo);

    const fs::path registro = dados / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json");
    teste::escrever_arquivo(registro, "{não é json");
    const auto ilegivel = mudanca::retomar();
    EXPECT_EQ(ilegivel.desfecho, mudanca::Relato::Desfecho::de_lado);
    EXPECT_NE(ilegivel.texto.find("(não é um objeto JSON)"), std::string::npos) << ilegivel.texto;
    EXPECT_FALSE(paths::existe_sem_seguir(registro));
    EXPECT_EQ(teste::ler_arquivo(dados / "mudanca_pasta.recusado-3.json"), "{não é json");
    EXPECT_FALSE(mudanca::retomar());
}

// A newer save carried from the aside folder into the library on another disk never writes
// over a file of the player's, not even one named as a copy in progress would be
// ("<file>.tavix-movendo").
TEST_F(Mudanca, SaveTrazidoNaoEscreveSobreArquivoDoJogador) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path la = outro.p / "jogos";
    do_zero(la);
    ASSERT_TRUE(parar_filho(la, "configurado"));
    const fs::path velha = velha_de(padrao());
    const fs::path do_jogador = la / "snes" / ("a.sfc" + std::string(mudanca::SUFIXO_COPIA));
    teste::escrever_arquivo(do_jogador, "do jogador");
    teste::escrever_arquivo(velha / "snes" / "a.sfc", "rom a, salva de novo");
    fs::last_write_time(velha / "snes" / "a.sfc", fs::last_write_time(la / "snes" / "a.sfc") + std::chrono::minutes(5));

    EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::concluida);
    EXPECT_EQ(teste::ler_arquivo(la / "snes" / "a.sfc"), "rom a, salva de novo");
    EXPECT_EQ(teste::ler_arquivo(do_jogador), "do jogador");
    EXPECT_EQ(teste::ler_arquivo(la / "snes" / ("a.sfc" + std::string(mudanca::SUFIXO_ANTERIOR))), "rom a");
    EXPECT_FALSE(paths::existe_sem_seguir(velha));
    EXPECT_FALSE(mudanca::ler_marcador().has_value());
}

// With 999 records of undone moves waiting for their copies, one more cannot be kept: the start
// says so and what to do (connect those disks, or delete the leftover copies and records), the
// marker stays, and a new games folder is taken all the same.
TEST_F(Mudanca, RegistrosDemaisDizemOQueFazerENaoBloqueiam) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    const fs::path fora = outro.p.string() + "-fora";
    do_zero(para);
    nlohmann::json espera = {{"de", padrao().string()},
                             {"para", (raiz() / "sumido" / "jogos").string()},
                             {"etapa", "desfeito"},
                             {"pid", 1},
                             {"ficha_de", std::string(32, 'a')},
                             {"ficha_copia", std::string(32, 'b')}};
    for (int n = 1; n < 1000; ++n)
        teste::escrever_arquivo(paths::DATA_DIR / (mudanca::PREFIXO_PENDENTE + std::to_string(n) + ".json"),
                                espera.dump());
    ASSERT_TRUE(parar_filho(para, "copia"));
    fs::rename(outro.p, fora);

    const auto relato = mudanca::retomar();
    EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::esperando);
    EXPECT_NE(relato.texto.find("Há registros demais de cópias esperando pelo disco em " + paths::DATA_DIR.string() +
                                ". Conecte os discos"),
              std::string::npos)
        << relato.texto;
    EXPECT_NE(relato.texto.find("\"" + std::string(mudanca::PREFIXO_PENDENTE) + "*.json\""), std::string::npos)
        << relato.texto;
    inteira(padrao());
    ASSERT_TRUE(mudanca::ler_marcador().has_value());

    const fs::path nova = raiz() / "nova";
    teste::escrever_arquivo(nova / "x.txt", "do jogador");
    EXPECT_NO_THROW(install::change_roms_dir(nova));
    EXPECT_EQ(db::get_setting("roms_dir"), nova.string());
    inteira(padrao());
    fs::rename(fora, outro.p);
}

// A game open (installed in the library, from TEMP or a members' game: any play the launch
// records) refuses the move before anything is written, naming the game, on one disk and
// across two. A game opened while the move runs keeps the old folder whole once the setting
// names the new one: the move says so, a start meanwhile waits, and the first start once the
// game is closed deletes what the new folder holds the same.
TEST_F(Mudanca, JogoAbertoRecusaAMudancaENadaEApagadoEnquantoEleJoga) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    for (const fs::path& para : {raiz() / "disco" / "jogos", outro.p / "jogos"}) {
        SCOPED_TRACE(para.string());
        do_zero(para);
        {
            partidas::Partida jogo(partidas::nome_do_jogo(padrao() / "snes" / "a.sfc"));
            try {
                install::change_roms_dir(para);
                ADD_FAILURE() << "a pasta dos jogos mudou com um jogo aberto";
            } catch (const mudanca::ErroMudanca& e) {
                EXPECT_STREQ(e.what(), "Há um jogo aberto (a). Feche o jogo para mudar a pasta dos jogos.");
            }
            inteira(padrao());
            EXPECT_FALSE(paths::existe_sem_seguir(para));
            EXPECT_FALSE(paths::existe_sem_seguir(copia_de(para)));
            EXPECT_EQ(db::get_setting("roms_dir"), "");
        }
        // Closed: the move goes.
        EXPECT_FALSE(install::change_roms_dir(para).has_value());
        so_em(para, padrao(), para);
    }

    const fs::path para = outro.p / "jogos";
    do_zero(para);
    std::unique_ptr<partidas::Partida> jogo;
    mudanca::detail::gancho_etapa() = [&](std::string_view etapa) {
        if (etapa == "copiado") jogo = std::make_unique<partidas::Partida>("Jogo do Meio");
    };
    std::optional<fs::path> sobra;
    ASSERT_NO_THROW(sobra = install::change_roms_dir(para));
    mudanca::detail::gancho_etapa() = nullptr;
    const fs::path velha = velha_de(padrao());
    ASSERT_EQ(sobra, velha);
    EXPECT_NE(mudanca::texto_da_sobra(*sobra).pt.find("enquanto o jogo aberto (Jogo do Meio) não for fechado"),
              std::string::npos);
    inteira(para);
    inteira(velha);
    EXPECT_EQ(db::get_setting("roms_dir"), para.string());
    // A start while it plays deletes nothing and says why.
    const auto espera = mudanca::retomar();
    EXPECT_EQ(espera.desfecho, mudanca::Relato::Desfecho::esperando);
    EXPECT_NE(espera.texto.find("jogo aberto (Jogo do Meio)"), std::string::npos) << espera.texto;
    inteira(velha);
    // The game writes its save by the old path at the end of play, then closes.
    teste::escrever_arquivo(velha / "snes" / "a.srm", "save do fim");
    jogo.reset();
    EXPECT_EQ(mudanca::retomar().desfecho, mudanca::Relato::Desfecho::concluida);
    EXPECT_EQ(teste::ler_arquivo(para / "snes" / "a.srm"), "save do fim");
    so_em(para, padrao(), para);
}

// Once the setting names the new folder a stop never sends the library back: a save the
// player rewrote in the new folder (the same size, as saves keep) after a stop at each later
// step stays, and so does a file of the old folder the new one lacks.
TEST_F(Mudanca, SaveDoMesmoTamanhoNaPastaNovaDepoisDaParadaFica) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    for (const char* etapa : {"configurado", "apagando"}) {
        SCOPED_TRACE(etapa);
        do_zero(para);
        ASSERT_TRUE(parar_filho(para, etapa));
        ASSERT_EQ(db::get_setting("roms_dir"), para.string());
        teste::escrever_arquivo(para / "snes" / "a.sfc", "rom A");
        EXPECT_TRUE(mudanca::retomar());
        EXPECT_EQ(teste::ler_arquivo(para / "snes" / "a.sfc"), "rom A");
        EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        // The old folder keeps only its own version of that save, named.
        const fs::path velha = velha_de(padrao());
        if (paths::existe_sem_seguir(velha)) {
            EXPECT_EQ(arquivos_em(velha), std::vector<std::string>{"snes/a.sfc"});
            EXPECT_EQ(teste::ler_arquivo(velha / "snes" / "a.sfc"), "rom a");
            fs::remove_all(velha);
        }
    }
}

// A record of an undone move whose copy holds a file of the player's dated in the year 2400:
// no time decides, the file is not in the library, so it stays and is named.
TEST_F(Mudanca, ArquivoDe2400NaCopiaRegistradaFica) {
    const fs::path para = raiz() / "disco" / "jogos";
    do_zero(para);
    fs::create_directories(para.parent_path());
    copiar_como_a_mudanca(padrao(), copia_de(para));
    const fs::path futuro = copia_de(para) / "snes" / "futuro.srm";
    teste::escrever_arquivo(futuro, "do jogador");
    struct timespec t[2] = {{13569465600, 0}, {13569465600, 0}};  // 2400-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, futuro.c_str(), t, 0), 0);
    nlohmann::json j = {{"de", padrao().string()}, {"para", para.string()}, {"etapa", "desfeito"},
                        {"hora", 1700000000000000000LL}, {"arquivos", 9}, {"bytes", 40}};
    j.update(prova(padrao(), para));
    j["ficha_copia"] = ficha_em(copia_de(para));
    teste::escrever_arquivo(paths::DATA_DIR / (std::string(mudanca::PREFIXO_PENDENTE) + "1.json"), j.dump());

    const auto relato = mudanca::retomar();
    EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::copia_mantida) << relato.texto;
    EXPECT_NE(relato.texto.find(copia_de(para).string() + "\n  snes/futuro.srm"), std::string::npos) << relato.texto;
    EXPECT_EQ(arquivos_em(copia_de(para)), std::vector<std::string>{"snes/futuro.srm"});
    inteira(padrao());
}

// The old folder's token turned into a FIFO, deleted, or made a folder: no start blocks, and
// the games folder at its own name is the library: the marker goes aside with nothing
// deleted, and the copy is named for the player to check.
TEST_F(Mudanca, FichaQueNaoEArquivoOuSumiuNaoBloqueiaNemEscondeABiblioteca) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    for (const char* caso : {"fifo", "sem ficha", "pasta"}) {
        SCOPED_TRACE(caso);
        do_zero(para);
        fs::remove_all(copia_de(para));
        fs::remove(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO);
        ASSERT_TRUE(parar_filho(para, "copia"));
        const fs::path ficha = padrao() / mudanca::ARQUIVO_FICHA;
        fs::remove(ficha);
        if (std::string(caso) == "fifo") {
            ASSERT_EQ(::mkfifo(ficha.c_str(), 0644), 0);
        }
        if (std::string(caso) == "pasta") fs::create_directory(ficha);

        const auto relato = mudanca::retomar();
        EXPECT_EQ(relato.desfecho, mudanca::Relato::Desfecho::de_lado) << relato.texto;
        EXPECT_EQ(relato.texto.find("não foi encontrada"), std::string::npos) << relato.texto;
        EXPECT_NE(relato.texto.find(copia_de(para).string()), std::string::npos) << relato.texto;
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
        EXPECT_TRUE(fs::exists(paths::DATA_DIR / mudanca::ARQUIVO_RECUSADO));
        inteira(padrao());
        EXPECT_EQ(db::get_setting("roms_dir"), "");
        EXPECT_FALSE(mudanca::em_andamento());
        fs::remove_all(ficha);
        // A new move is taken.
        fs::remove_all(copia_de(para));
        EXPECT_NO_THROW(install::change_roms_dir(para));
        inteira(para);
    }
}

// With the games folder's disk out and its mount folder left empty, a new folder below that
// mount folder is refused, naming it, and nothing is made there.
TEST_F(Mudanca, PastaNovaAbaixoDaMontagemDeUmDiscoForaERecusada) {
    const fs::path montagem = raiz() / "media" / "cartao";
    const fs::path jogos = montagem / "jogos";
    do_zero(jogos);
    install::change_roms_dir(jogos);
    ASSERT_EQ(db::get_setting("roms_dir"), jogos.string());
    fs::remove_all(jogos);  // the disk out: its mount folder stays, empty
    for (const fs::path& nova : {montagem / "novos", montagem / "jogos" / "sub"}) {
        SCOPED_TRACE(nova.string());
        try {
            install::change_roms_dir(nova);
            ADD_FAILURE() << "a pasta foi criada no lugar do disco";
        } catch (const mudanca::ErroMudanca& e) {
            EXPECT_NE(std::string(e.what()).find("seria criada em " + montagem.string() + ", no lugar do disco"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_empty(montagem));
        EXPECT_EQ(db::get_setting("roms_dir"), jogos.string());
    }
    // A folder outside the disk's folder is no concern of this rule.
    EXPECT_NO_THROW(mudanca::exigir_fora_do_disco_ausente(raiz() / "outra"));
}


TEST_F(Mudanca, DISABLED_MatrizComAtosEmExt4NoNamespace) { matriz_com_atos("ext4"); }
TEST_F(Mudanca, DISABLED_MatrizComAtosEmBtrfsNoNamespace) { matriz_com_atos("btrfs"); }
TEST_F(Mudanca, DISABLED_MatrizComAtosEmExfatNoNamespace) { matriz_com_atos("exfat"); }
TEST_F(Mudanca, MatrizComAtosEmExt4) { em_namespace_com_ext4("DISABLED_MatrizComAtosEmExt4NoNamespace", "ext4"); }
TEST_F(Mudanca, MatrizComAtosEmBtrfs) { em_namespace_com_ext4("DISABLED_MatrizComAtosEmBtrfsNoNamespace", "btrfs"); }
TEST_F(Mudanca, MatrizComAtosEmExfat) { em_namespace_com_ext4("DISABLED_MatrizComAtosEmExfatNoNamespace", "exfat"); }
