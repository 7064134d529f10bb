/*
 * Turns a system id into the text shown to the player. `bonito` normalises the id, looks in the
 * table of translated names, then in the fixed names, and hands an unknown id to `arrumar`, which
 * makes a readable title from the id itself.
 */
#include "ui_qt/nomes.hpp"

#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <utility>

#include "ui_qt/idioma.hpp"

namespace tavix::ui {

namespace {

// Keys must be lower case and ASCII, because `bonito` lowers the id and compares it as Latin-1; an
// upper-case key would not match. The names are UTF-8, as some carry accents. The count in the
// type has to follow the list: one entry too many doesn't compile, one too few leaves a pair of
// null pointers at the end.
constexpr std::array<std::pair<const char*, const char*>, 98> NOMES{{
    {"psx", "PlayStation"},
    {"ps2", "PlayStation 2"},
    {"ps3", "PlayStation 3"},
    {"ps4", "PlayStation 4"},
    {"ps5", "PlayStation 5"},
    {"psp", "PlayStation Portable"},
    {"pspminis", "PSP Minis"},
    {"nes", "Nintendo (NES)"},
    {"fds", "Famicom Disk System"},
    {"snes", "Super Nintendo"},
    {"snesbr", "Super Nintendo (BR)"},
    {"sufami", "SuFami Turbo"},
    {"n64", "Nintendo 64"},
    {"n64br", "Nintendo 64 (BR)"},
    {"gamecube", "Nintendo GameCube"},
    {"wii", "Nintendo Wii"},
    {"wiiu", "Nintendo Wii U"},
    {"switch", "Nintendo Switch"},
    {"gb", "Game Boy"},
    {"gbc", "Game Boy Color"},
    {"gba", "Game Boy Advance"},
    {"nds", "Nintendo DS"},
    {"3ds", "Nintendo 3DS"},
    {"virtualboy", "Virtual Boy"},
    {"pokemini", "Pokémon Mini"},
    {"gameandwatch", "Game & Watch"},
    {"satellaview", "Satellaview"},
    {"mastersystem", "Master System"},
    {"mastersystembr", "Master System (BR)"},
    {"megadrive", "Mega Drive"},
    {"megadrivebr", "Mega Drive (BR)"},
    {"segacd", "Sega CD"},
    {"sega32x", "Sega 32X"},
    {"saturn", "Sega Saturn"},
    {"dreamcast", "Dreamcast"},
    {"gamegear", "Game Gear"},
    {"sg1000", "SG-1000"},
    {"model2", "Sega Model 2"},
    {"model3", "Sega Model 3"},
    {"naomi", "Sega NAOMI"},
    {"naomi2", "Sega NAOMI 2"},
    {"triforce", "Triforce"},
    {"atomiswave", "Atomiswave"},
    {"xbox", "Xbox"},
    {"xbox360", "Xbox 360"},
    {"xboxone", "Xbox One"},
    {"arcade", "Arcade"},
    {"mame", "MAME"},
    {"mame139", "MAME 0.139"},
    {"mame78plus", "MAME 0.78+"},
    {"fbneo", "FinalBurn Neo"},
    {"neogeo", "Neo Geo"},
    {"neogeocd", "Neo Geo CD"},
    {"lightgun", "Pistola (Lightgun)"},
    {"pinballfx3", "Pinball FX3"},
    {"cps1", "Capcom CPS-1"},
    {"cps2", "Capcom CPS-2"},
    {"cps3", "Capcom CPS-3"},
    {"atari2600", "Atari 2600"},
    {"atari5200", "Atari 5200"},
    {"atari7800", "Atari 7800"},
    {"atari800", "Atari 800"},
    {"atarist", "Atari ST"},
    {"jaguar", "Atari Jaguar"},
    {"lynx", "Atari Lynx"},
    {"colecovision", "ColecoVision"},
    {"intellivision", "Intellivision"},
    {"vectrex", "Vectrex"},
    {"o2em", "Odyssey²"},
    {"channelf", "Channel F"},
    {"msx", "MSX"},
    {"msx1", "MSX"},
    {"msx2", "MSX2"},
    {"amiga500", "Amiga 500"},
    {"amiga1200", "Amiga 1200"},
    {"amigacd32", "Amiga CD32"},
    {"c64", "Commodore 64"},
    {"amstradcpc", "Amstrad CPC"},
    {"zxspectrum", "ZX Spectrum"},
    {"x68000", "Sharp X68000"},
    {"pc98", "NEC PC-98"},
    {"pcengine", "PC Engine"},
    {"pcenginecd", "PC Engine CD"},
    {"supergrafx", "SuperGrafx"},
    {"pcfx", "PC-FX"},
    {"ngp", "Neo Geo Pocket"},
    {"ngpc", "Neo Geo Pocket Color"},
    {"wswan", "WonderSwan"},
    {"wswanc", "WonderSwan Color"},
    {"3do", "3DO"},
    {"cdi", "Philips CD-i"},
    {"scummvm", "ScummVM"},
    {"dos", "MS-DOS"},
    {"windows", "Jogos de PC"},
    {"lutro", "Lutro"},
    {"prboom", "Doom (PrBoom)"},
    {"cavestory", "Cave Story"},
    {"_colecao", "Coleção TAVIX"},
}};

// The names that are words rather than brands, by the key of their text in the player's language.
constexpr std::array<std::pair<const char*, const char*>, 3> NOMES_TRADUZIDOS{{
    {"lightgun", "nomes.lightgun"},
    {"windows", "nomes.windows"},
    {"_colecao", "nomes.colecao"},
}};

// Builds a title from an unknown id: "meu_sistema2-x" becomes "meu sistema 2 x" and then "Meu
// Sistema 2 X". An id made only of separators gives an empty text.
QString arrumar(const QString& id) {
    QString s;
    s.reserve(id.size() + 4);
    for (qsizetype i = 0; i < id.size(); ++i) {
        QChar c = id.at(i);
        if (c == u'_' || c == u'-') c = u' ';
        // A space goes in only where a digit follows a letter, so "abc360" splits into "abc 360"
        // while "32x" stays whole. The previous character is read from the original id, so a
        // separator before the digit doesn't lead to a second space.
        if (c.isDigit() && i > 0 && id.at(i - 1).isLetter()) s += u' ';
        s += c;
    }
    static const QRegularExpression branco(QStringLiteral("\\s+"));
    // Runs of separators leave several spaces in a row; empty parts are skipped so that they don't
    // become empty words in the join.
    QStringList palavras = s.split(branco, Qt::SkipEmptyParts);
    for (QString& p : palavras) p = p.left(1).toUpper() + p.mid(1).toLower();
    return palavras.join(u' ');
}

}  // namespace

QString bonito(const QString& system) {
    // Ids are matched without regard to case or outer spaces: " ARCADE " is looked up as "arcade".
    const QString id = system.trimmed().toLower();
    if (id.isEmpty()) return {};
    // This table has to be searched first. Its keys also stand in `NOMES` with a fixed text, which
    // would win in the other order whatever the player's language is.
    for (const auto& [chave, texto] : NOMES_TRADUZIDOS)
        if (id == QLatin1String(chave)) return tx(texto);
    for (const auto& [chave, nome] : NOMES)
        if (id == QLatin1String(chave)) return QString::fromUtf8(nome);
    return arrumar(id);
}

}  // namespace tavix::ui
