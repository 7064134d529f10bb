#!/usr/bin/python3
"""Loopback stand-in for the room service, driven by a test over stdin and stdout.

It runs in its own process on Debian's python3-websockets, an RFC 6455 implementation
written apart from the client under test, so handshake, masking and framing mistakes of the
client are rejected here instead of being shared by both sides.

Modes (--modo):
  ws, wss  a conforming WebSocket server (wss with --cert and --chave).
  cru      plain sockets that play scripted bytes, for what a conforming server never
           sends (bad accept values, silent servers, masked or oversized frames...). It
           records each request byte for byte and parses the client's frames.

--rcvbuf gives the listening socket (and so every accepted one) a receive buffer of that
size. Commands "parar_leitura" and "pings" (ws and wss) make a service that stops reading its
socket while it keeps sending.

Protocol: one JSON object per line both ways. The first line out is
{"evento": "pronto", "porta": N}. Each command may carry "id"; {"evento": "ok", "id": ...}
follows once it ran (or {"evento": "erro", "id": ..., "erro": ...}). Connections are
numbered from 1 in the order they were accepted; a command without "n" acts on the newest
one still open. Every event carries "t", this process's monotonic clock in seconds.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import socket
import ssl
import sys
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
LIMITE_TEXTO = 1 << 20  # message texts above this are reported by size only

_saida = threading.Lock()


def emitir(**evento):
    evento["t"] = time.monotonic()
    linha = json.dumps(evento, ensure_ascii=False)
    with _saida:
        sys.stdout.write(linha + "\n")
        sys.stdout.flush()


def texto_sintetico(tamanho):
    """A JSON object of exactly `tamanho` bytes (at least 20)."""
    cabeca = '{"t":"grande","d":"'
    return cabeca + "a" * max(0, tamanho - len(cabeca) - 2) + '"}'


def aceite(chave):
    return base64.b64encode(hashlib.sha1((chave + GUID).encode()).digest()).decode()


# ---------------------------------------------------------------- protocol validator

# The client messages of the room-service protocol, written from its description (not from
# the client's code): type -> list of accepted field sets, each field with its check.
AVATARES = ["controle", "arcade", "joystick", "estrela", "raio", "coroa", "fogo", "caveira",
            "alien", "robo", "ninja", "espada"]
UFS = ["", "AC", "AL", "AP", "AM", "BA", "CE", "DF", "ES", "GO", "MA", "MT", "MS", "MG", "PA",
       "PB", "PR", "PE", "PI", "RJ", "RN", "RS", "RO", "RR", "SC", "SP", "SE", "TO", "EX"]


def texto(v):
    return type(v) is str


def inteiro(v):
    return type(v) is int


def numero(v):
    return type(v) in (int, float)


def booleano(v):
    return type(v) is bool


def escalar(v):
    return v is None or type(v) in (str, int, float, bool)


def vagas(v):
    return type(v) is int and v in (2, 3, 4)


def codigo(v):
    return type(v) is str and v == v.strip() and v == v.upper() and len(v) > 0


def chat(v):
    return type(v) is str and v == v.strip() and 1 <= len(v) <= 200


def descritor(v):
    return (isinstance(v, list) and [k for k, _ in v] == ["sistema", "arquivo", "md5", "nome"]
            and all(type(x) is str for _, x in v))


def verdadeiro(v):
    return v is True


MENSAGENS = {
    "ola": [{"token": texto, "versao": texto}],
    "ping": [{"ts": numero}],
    "meu_ping": [{"ms": inteiro}],
    "listar_salas": [{}],
    "ranking": [{}, {"sistema": texto, "arquivo": texto}],
    "historico": [{}],
    "amigos": [{}],
    "afk": [{"valor": booleano}, {"valor": booleano, "auto": verdadeiro}],
    "no_jogo": [{"valor": booleano}],
    "anfitriao_pronto": [{}],
    "criar_sala": [{"jogo": descritor, "core": texto, "versao": texto, "publica": booleano,
                    "vagas": vagas, "espectadores": booleano}],
    "entrar_sala": [{"id": escalar, "espectador": booleano, "versao": texto},
                    {"codigo": codigo},
                    {"codigo": codigo, "convite": verdadeiro, "versao": texto}],
    "sair_sala": [{}],
    "configurar_sala": [{"publica": booleano}, {"espectadores": booleano}, {"vagas": vagas}],
    "iniciar": [{}],
    "pronto": [{"valor": booleano}],
    "chat": [{"texto": chat}],
    "expulsar": [{"lic": inteiro}],
    "amigo_adicionar": [{"apelido": texto}],
    "amigo_responder": [{"lic": inteiro, "aceitar": booleano}],
    "amigo_remover": [{"lic": inteiro}],
    "convidar": [{"lic": inteiro}],
    "definir_perfil": [{"avatar": lambda v: v in AVATARES, "uf": lambda v: v in UFS},
                       {"avatar": lambda v: v in AVATARES, "uf": lambda v: v in UFS, "apelido": texto}],
    "resultado": [{"partida": escalar, "vencedor": inteiro}],
    "denunciar": [{"lic": inteiro, "motivo": texto}],
}


def validar(texto_msg):
    """None when the text is a valid client message, else why not."""
    try:
        pares = json.loads(texto_msg, object_pairs_hook=lambda p: p)
    except ValueError:
        return "não é JSON"
    if not isinstance(pares, list):
        return "não é objeto"
    if not pares or pares[0][0] != "t":
        return "t não é a primeira chave"
    if len({k for k, _ in pares}) != len(pares):
        return "chave repetida"
    t = pares[0][1]
    if t not in MENSAGENS:
        return "tipo desconhecido: %r" % (t,)
    campos = dict(pares[1:])
    for forma in MENSAGENS[t]:
        if set(campos) == set(forma) and all(forma[k](campos[k]) for k in forma):
            return None
    return "campos ou tipos errados em %s: %s" % (t, texto_msg)


# ---------------------------------------------------------------- conforming server

class Conforme:
    def __init__(self, args):
        self.args = args
        self.conexoes = {}
        self.abertas = []
        self.total = 0
        self.eco = args.eco
        self.respostas = {}
        self.loop = None
        self.mesa = None

    def alvo(self, cmd):
        n = cmd.get("n")
        if n is None:
            if not self.abertas:
                raise RuntimeError("nenhuma conexão aberta")
            n = self.abertas[-1]
        return self.conexoes[n]

    async def atender(self, ws, caminho=None):
        self.total += 1
        n = self.total
        self.conexoes[n] = ws
        self.abertas.append(n)
        cab = [[k, v] for k, v in ws.request_headers.raw_items()]
        emitir(evento="conexao", n=n, caminho=caminho if caminho is not None else ws.path, cabecalhos=cab)
        try:
            async for msg in ws:
                binario = isinstance(msg, bytes)
                tamanho = len(msg) if binario else len(msg.encode("utf-8"))
                ev = {"evento": "mensagem", "n": n, "binario": binario, "tamanho": tamanho}
                if not binario and tamanho <= LIMITE_TEXTO:
                    ev["texto"] = msg
                    motivo = validar(msg)
                    if motivo is not None:
                        ev["invalida"] = motivo
                emitir(**ev)
                if self.eco:
                    await ws.send(msg)
                if not binario and self.mesa is not None and "invalida" not in ev:
                    await self.mesa.receber(n, json.loads(msg))
                if not binario and self.respostas:
                    try:
                        obj = json.loads(msg)
                    except ValueError:
                        obj = None
                    if isinstance(obj, dict) and obj.get("t") in self.respostas:
                        await ws.send(json.dumps(self.respostas[obj["t"]], ensure_ascii=False))
        except Exception as e:  # the connection ended badly: reported below
            emitir(evento="falha", n=n, erro=type(e).__name__ + ": " + str(e))
        finally:
            if n in self.abertas:
                self.abertas.remove(n)
            emitir(evento="fechado", n=n, codigo=ws.close_code, razao=ws.close_reason)

    async def executar(self, cmd):
        c = cmd["cmd"]
        if c == "eco":
            self.eco = bool(cmd.get("ligado", True))
        elif c == "responder":
            self.respostas[cmd["a"]] = cmd["com"]
        elif c == "enviar":
            await self.alvo(cmd).send(cmd["texto"])
        elif c == "enviar_json":
            await self.alvo(cmd).send(json.dumps(cmd["json"], ensure_ascii=False))
        elif c == "enviar_juntos":
            # Several messages ("textos", as they are, or "jsons") as text frames written in
            # one write, so the client reads them all before it could hand one on.
            textos = list(cmd.get("textos", [])) + [json.dumps(j, ensure_ascii=False) for j in cmd.get("jsons", [])]
            self.alvo(cmd).transport.write(b"".join(montar_quadro({"texto": t}) for t in textos))
        elif c == "rajada":
            asyncio.ensure_future(self.rajada(self.alvo(cmd), cmd))
        elif c == "enviar_grande":
            await self.alvo(cmd).send(texto_sintetico(int(cmd["tamanho"])))
        elif c == "fragmentos":
            await self.alvo(cmd).send(list(cmd["partes"]))
        elif c == "ping":
            ws = self.alvo(cmd)
            dados = cmd.get("dados", "")
            espera = await ws.ping(dados.encode("utf-8"))
            n = cmd.get("n") or self.abertas[-1]

            async def aguardar():
                try:
                    await asyncio.wait_for(espera, 10)
                    emitir(evento="pong", n=n, dados=dados)
                except Exception as e:
                    emitir(evento="sem_pong", n=n, erro=type(e).__name__)

            asyncio.ensure_future(aguardar())
        elif c == "fechar":
            ws = self.alvo(cmd)
            asyncio.ensure_future(ws.close(code=int(cmd.get("codigo", 1000)), reason=cmd.get("razao", "")))
        elif c == "derrubar":
            self.alvo(cmd).transport.abort()
        elif c == "parar_leitura":
            # The service stops reading the connection (what the client sends piles up in the
            # sockets' buffers) and still sends; after "segundos", when given, it drops it.
            transporte = self.alvo(cmd).transport
            transporte.pause_reading()
            if cmd.get("segundos") is not None:
                self.loop.call_later(float(cmd["segundos"]), transporte.abort)
        elif c == "pings":
            # "quantos" PING frames with 125-byte payloads in one write, past the library (whose
            # pings wait for their pongs one payload at a time).
            quadro = bytes([0x89, 125]) + b"p" * 125
            self.alvo(cmd).transport.write(quadro * int(cmd["quantos"]))
        elif c == "relay":
            await self.abrir_relay()
        elif c == "mesa":
            if not hasattr(self, "convidados"):
                await self.abrir_relay()
            self.mesa = Mesa(self, cmd)
        else:
            raise RuntimeError("comando desconhecido: " + c)

    # A flood: {"cmd": "rajada", "modelos": [obj, ...], "quantas": N, "por_segundo": R,
    # "base": B, "grande": G, "enchimento": text, "fixa": F}. Sends N messages, the i-th made
    # from modelos[i % len] with the value "{i}" made the number B + i, "{i}" inside a text
    # made its digits and "{grande}" inside a text made G code points of `enchimento`
    # repeated; with F true the models are sent as they are, each written once and without
    # spaces (for big ones). R per second on the clock (0: as fast as the connection takes them). Returns at
    # once; {"evento": "rajada_fim", "enviadas": n, "segundos": s} once done.
    async def rajada(self, ws, cmd):
        modelos = cmd["modelos"]
        quantas = int(cmd["quantas"])
        por_segundo = float(cmd.get("por_segundo", 0))
        base = int(cmd.get("base", 0))
        enchimento = cmd.get("enchimento", "a")
        grande = int(cmd.get("grande", 0))
        recheio = (enchimento * (grande // len(enchimento) + 1))[:grande]

        def preencher(v, i):
            if isinstance(v, dict):
                return {k: preencher(x, i) for k, x in v.items()}
            if isinstance(v, list):
                return [preencher(x, i) for x in v]
            if v == "{i}":
                return base + i
            if isinstance(v, str):
                return v.replace("{i}", str(base + i)).replace("{grande}", recheio)
            return v

        fixos = [json.dumps(m, ensure_ascii=False, separators=(",", ":")) for m in modelos] if cmd.get("fixa") else None
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        enviadas = 0
        try:
            for i in range(quantas):
                if por_segundo > 0:
                    atraso = t0 + i / por_segundo - loop.time()
                    if atraso > 0:
                        await asyncio.sleep(atraso)
                if fixos is not None:
                    await ws.send(fixos[i % len(fixos)])
                else:
                    await ws.send(json.dumps(preencher(modelos[i % len(modelos)], i), ensure_ascii=False))
                enviadas += 1
        except Exception as e:
            emitir(evento="rajada_falhou", erro=type(e).__name__ + ": " + str(e))
        emitir(evento="rajada_fim", enviadas=enviadas, segundos=loop.time() - t0)

    # The relay: guests connect to one port and wait; the host's tunnel connects to the
    # other, sends "TAVIX1 <id>\n" and is paired with the oldest waiting guest.
    async def abrir_relay(self):
        self.convidados = asyncio.Queue()

        async def copiar(de, para):
            try:
                while True:
                    dados = await de.read(65536)
                    if not dados:
                        break
                    para.write(dados)
                    await para.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                try:
                    para.close()
                except Exception:
                    pass

        async def convidado(leitor, escritor):
            emitir(evento="convidado")
            await self.convidados.put((leitor, escritor))
            if self.mesa is not None:
                await self.mesa.convidado_no_relay()

        async def tunel(leitor, escritor):
            linha = await leitor.readline()
            ok = linha.startswith(b"TAVIX1 ") and linha.endswith(b"\n") and b"\r" not in linha
            emitir(evento="tunel", saudacao=linha.decode("utf-8", "replace"), valida=ok,
                   id=linha[7:-1].decode("utf-8", "replace") if ok else None)
            if not ok:
                escritor.close()
                return
            l2, e2 = await self.convidados.get()
            await asyncio.gather(copiar(l2, escritor), copiar(leitor, e2))
            emitir(evento="tunel_fechado", id=linha[7:-1].decode("utf-8", "replace"))

        s1 = await asyncio.start_server(convidado, self.args.host, 0)
        s2 = await asyncio.start_server(tunel, self.args.host, 0)
        self.porta_convidado = s1.sockets[0].getsockname()[1]
        self.porta_tunel = s2.sockets[0].getsockname()[1]
        emitir(evento="relay", porta_convidado=self.porta_convidado, porta_tunel=self.porta_tunel)

    async def rodar(self):
        import websockets
        self.loop = asyncio.get_running_loop()
        contexto = None
        if self.args.modo == "wss":
            contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            contexto.load_cert_chain(self.args.cert, self.args.chave)
        servidor = await websockets.serve(
            self.atender, self.args.host, self.args.porta, ssl=contexto,
            max_size=16 << 20, max_queue=None, ping_interval=None, compression=None,
            read_limit=1 << 20, write_limit=1 << 20)
        if self.args.rcvbuf:
            # Accepted connections inherit it: a small window, so a service that stops reading
            # soon stops taking what it is sent.
            for s in servidor.sockets:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.args.rcvbuf)
        porta = servidor.sockets[0].getsockname()[1]
        emitir(evento="pronto", porta=porta)
        fila = asyncio.Queue()

        def ler_entrada():
            for linha in sys.stdin:
                linha = linha.strip()
                if linha:
                    self.loop.call_soon_threadsafe(fila.put_nowait, linha)
            self.loop.call_soon_threadsafe(fila.put_nowait, None)

        threading.Thread(target=ler_entrada, daemon=True).start()
        while True:
            linha = await fila.get()
            if linha is None:
                break
            cmd = json.loads(linha)
            if cmd.get("cmd") == "sair":
                break
            try:
                await self.executar(cmd)
                emitir(evento="ok", id=cmd.get("id"))
            except Exception as e:
                emitir(evento="erro", id=cmd.get("id"), erro=type(e).__name__ + ": " + str(e))
        servidor.close()


# ---------------------------------------------------------------- match flow

class Mesa:
    """One room and its match, as the service runs them (command "mesa").

    {"cmd": "mesa", "sala": id, "partida": id, "jogo": {...}, "core": text,
     "jogadores": [{"token": t, "lic": n, "apelido": a}, ...]}   (the first one owns the room)

    `ola` with a listed token gets `bem_vindo` and everyone the room; `pronto` marks a
    player; the owner's `iniciar` passes the start rule or gets `erro`; then
    `partida_iniciando` to all and `abrir_como_anfitriao` to the owner; the owner's
    `anfitriao_pronto` brings `conectar` to the others with the relay's guest port; each guest
    that reaches the relay brings `abrir_tunel` to the owner; once every player voted with
    `resultado`, `partida_decidida` goes to all. Each step is reported as an event.
    """

    def __init__(self, servidor, cmd):
        self.srv = servidor
        self.sala = cmd["sala"]
        self.partida = cmd["partida"]
        self.jogo = cmd["jogo"]
        self.core = cmd.get("core", "")
        self.jogadores = [dict(j, pronto=False, afk=False, n=None) for j in cmd["jogadores"]]
        self.em_andamento = False
        self.conectar_enviado = False
        self.tuneis = 0
        self.votos = {}

    def de(self, n):
        return next((j for j in self.jogadores if j["n"] == n), None)

    async def para(self, j, msg):
        if j["n"] is not None and j["n"] in self.srv.abertas:
            await self.srv.conexoes[j["n"]].send(json.dumps(msg, ensure_ascii=False))

    def registro(self):
        dono = self.jogadores[0]
        return {"id": self.sala, "jogo": self.jogo, "core": self.core,
                "dono": {"lic": dono["lic"], "apelido": dono["apelido"]},
                "estado": "jogando" if self.em_andamento else "aguardando",
                "lista_jogadores": [{"lic": j["lic"], "apelido": j["apelido"], "pronto": j["pronto"],
                                     "afk": j["afk"]} for j in self.jogadores if j["n"] is not None],
                "lista_espectadores": [], "chat": []}

    async def sala_para_todos(self):
        for j in self.jogadores:
            await self.para(j, {"t": "sala", "sala": self.registro()})

    def motivo_para_nao_iniciar(self, dono):
        outros = [j for j in self.jogadores if j["n"] is not None and j is not dono]
        if not outros:
            return "falta_adversario"
        if any(j["afk"] for j in outros):
            return "jogador_afk"
        if any(not j["pronto"] for j in outros):
            return "nem_todos_prontos"
        return None

    async def receber(self, n, m):
        t = m.get("t")
        if t == "ola":
            j = next((j for j in self.jogadores if j["token"] == m.get("token")), None)
            if j is None:
                return
            j["n"] = n
            await self.para(j, {"t": "bem_vindo", "eu": {"lic": j["lic"], "apelido": j["apelido"], "adm": False},
                                "precisa_apelido": False})
            await self.sala_para_todos()
            return
        j = self.de(n)
        if j is None:
            return
        if t == "pronto":
            j["pronto"] = bool(m.get("valor"))
            await self.sala_para_todos()
        elif t == "afk":
            j["afk"] = bool(m.get("valor"))
        elif t == "iniciar":
            motivo = "nao_permitido" if j is not self.jogadores[0] else self.motivo_para_nao_iniciar(j)
            if motivo is None and self.em_andamento:
                motivo = "partida_em_andamento"
            if motivo is not None:
                emitir(evento="partida_recusada", codigo=motivo)
                await self.para(j, {"t": "erro", "codigo": motivo})
                return
            self.em_andamento = True
            self.conectar_enviado = False
            self.votos = {}
            emitir(evento="partida_iniciada", partida=self.partida)
            for k in self.jogadores:
                await self.para(k, {"t": "partida_iniciando"})
            await self.para(j, {"t": "abrir_como_anfitriao", "partida": self.partida, "sala": self.sala,
                                "jogo": self.jogo, "core": self.core, "senha": "", "via": "relay"})
            await self.sala_para_todos()
        elif t == "anfitriao_pronto":
            if j is not self.jogadores[0] or not self.em_andamento or self.conectar_enviado:
                return
            self.conectar_enviado = True
            for k in self.jogadores[1:]:
                await self.para(k, {"t": "conectar", "modo": "client", "partida": self.partida, "sala": self.sala,
                                    "jogo": self.jogo, "core": self.core, "ip": "127.0.0.1",
                                    "porta": self.srv.porta_convidado, "senha": "", "via": "relay"})
            emitir(evento="conectar_enviado", partida=self.partida)
        elif t == "resultado":
            if m.get("partida") != self.partida:
                return
            self.votos[j["lic"]] = m.get("vencedor")
            if len(self.votos) < sum(1 for k in self.jogadores if k["n"] is not None):
                return
            vencedores = set(self.votos.values())
            decisao = {"t": "partida_decidida", "partida": self.partida,
                       "status": "confirmada" if len(vencedores) == 1 else "contestada",
                       "vencedor": vencedores.pop() if len(vencedores) == 1 else 0}
            self.em_andamento = False
            emitir(evento="partida_decidida", **{k: v for k, v in decisao.items() if k != "t"})
            for k in self.jogadores:
                await self.para(k, decisao)

    async def convidado_no_relay(self):
        if not self.em_andamento:
            return
        self.tuneis += 1
        ident = "%s-%s-%d" % (self.sala, self.partida, self.tuneis)
        emitir(evento="abrir_tunel_enviado", id=ident)
        await self.para(self.jogadores[0], {"t": "abrir_tunel", "host": "127.0.0.1",
                                            "porta": self.srv.porta_tunel, "id": ident})


# ---------------------------------------------------------------- raw server

class ConexaoCrua:
    def __init__(self, n, sock):
        self.n = n
        self.sock = sock
        self.chave = ""
        self.trava = threading.Lock()
        self.fechada = False

    def enviar(self, dados):
        with self.trava:
            self.sock.sendall(dados)

    def fechar(self):
        self.fechada = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def montar_quadro(q):
    op = int(q.get("op", 1))
    fin = bool(q.get("fin", True))
    if "tamanho" in q:
        tamanho = int(q["tamanho"])
        carga = texto_sintetico(tamanho).encode() if q.get("json", True) else b"a" * tamanho
    elif "hex" in q:
        carga = bytes.fromhex(q["hex"])
    else:
        carga = q.get("texto", "").encode("utf-8")
    n = len(carga)
    mascarar = bool(q.get("mascara", False))
    b1 = 0x80 if mascarar else 0
    rsv = int(q.get("rsv", 0)) & 7  # RSV1..RSV3, which no extension here gives a meaning
    cab = bytes([(0x80 if fin else 0) | (rsv << 4) | (op & 0x0F)])
    if n < 126:
        cab += bytes([b1 | n])
    elif n < 65536:
        cab += bytes([b1 | 126]) + n.to_bytes(2, "big")
    else:
        cab += bytes([b1 | 127]) + n.to_bytes(8, "big")
    if mascarar:
        m = bytes([0x11, 0x22, 0x33, 0x44])
        cab += m
        carga = bytes(b ^ m[i % 4] for i, b in enumerate(carga))
    quadro = cab + carga
    if "cortar" in q:
        quadro = quadro[: int(q["cortar"])]
    return quadro


class Cru:
    def __init__(self, args):
        self.args = args
        self.conexoes = {}
        self.total = 0
        self.roteiros = []
        self.trava = threading.Lock()

    def alvo(self, cmd):
        n = cmd.get("n")
        with self.trava:
            if n is None:
                abertas = [k for k, c in self.conexoes.items() if not c.fechada]
                if not abertas:
                    raise RuntimeError("nenhuma conexão aberta")
                n = abertas[-1]
            return self.conexoes[n]

    def passos(self, c, passos):
        for p in passos:
            if c.fechada:
                return
            if "responder" in p:
                linhas = [p["responder"]]
                if not p.get("minimo", False):
                    linhas += ["Upgrade: websocket", "Connection: Upgrade"]
                tipo = p.get("aceite", "certo")
                if tipo == "certo":
                    linhas.append("Sec-WebSocket-Accept: " + aceite(c.chave))
                elif tipo == "errado":
                    linhas.append("Sec-WebSocket-Accept: " + aceite(c.chave + "x"))
                linhas += p.get("extra", [])
                c.enviar(("\r\n".join(linhas) + "\r\n\r\n").encode("latin-1"))
            elif "bruto" in p:
                c.enviar(p["bruto"].encode("latin-1"))
            elif "repetir" in p:
                c.enviar(p["repetir"].encode("latin-1") * int(p["vezes"]))
            elif "quadro" in p:
                c.enviar(montar_quadro(p["quadro"]))
            elif "esperar" in p:
                time.sleep(float(p["esperar"]))
            elif p.get("fechar"):
                c.fechar()
                emitir(evento="fechei", n=c.n)
                return
            elif p.get("silencio"):
                pass

    def ler_quadros(self, c, resto):
        buf = bytearray(resto)

        def precisa(k):
            while len(buf) < k:
                try:
                    d = c.sock.recv(65536)
                except OSError:
                    d = b""
                if not d:
                    return False
                buf.extend(d)
            return True

        while True:
            if not precisa(2):
                break
            b0, b1 = buf[0], buf[1]
            n = b1 & 0x7F
            pos = 2
            forma = 7
            if n == 126:
                if not precisa(4):
                    break
                n = int.from_bytes(buf[2:4], "big")
                pos = 4
                forma = 16
            elif n == 127:
                if not precisa(10):
                    break
                n = int.from_bytes(buf[2:10], "big")
                pos = 10
                forma = 64
            mascarado = bool(b1 & 0x80)
            m = b""
            if mascarado:
                if not precisa(pos + 4):
                    break
                m = bytes(buf[pos: pos + 4])
                pos += 4
            if not precisa(pos + n):
                break
            carga = bytes(buf[pos: pos + n])
            del buf[: pos + n]
            if mascarado:
                carga = bytes(b ^ m[i % 4] for i, b in enumerate(carga))
            ev = {"evento": "quadro", "n": c.n, "fin": bool(b0 & 0x80), "op": b0 & 0x0F,
                  "mascarado": mascarado, "mascara": m.hex(), "forma": forma, "tamanho": n,
                  "sha1": hashlib.sha1(carga).hexdigest()}
            if n <= 65536:
                ev["hex"] = carga.hex()
            emitir(**ev)
        emitir(evento="fim", n=c.n)

    def atender(self, c):
        dados = b""
        try:
            while b"\r\n\r\n" not in dados:
                d = c.sock.recv(4096)
                if not d:
                    break
                dados += d
        except OSError:
            pass
        fim = dados.find(b"\r\n\r\n")
        pedido = dados[: fim + 4] if fim >= 0 else dados
        resto = dados[fim + 4:] if fim >= 0 else b""
        for linha in pedido.decode("latin-1").split("\r\n"):
            if linha.lower().startswith("sec-websocket-key:"):
                c.chave = linha.split(":", 1)[1].strip()
        emitir(evento="pedido", n=c.n, bruto=pedido.decode("latin-1"))
        with self.trava:
            if len(self.roteiros) > 1:
                roteiro = self.roteiros.pop(0)
            else:
                roteiro = self.roteiros[0] if self.roteiros else []
        threading.Thread(target=self.ler_quadros, args=(c, resto), daemon=True).start()
        try:
            self.passos(c, roteiro)
        except OSError as e:
            emitir(evento="falha", n=c.n, erro=str(e))

    def aceitar(self, escuta):
        while True:
            s, _ = escuta.accept()
            with self.trava:
                self.total += 1
                c = ConexaoCrua(self.total, s)
                self.conexoes[c.n] = c
            emitir(evento="conexao", n=c.n)
            threading.Thread(target=self.atender, args=(c,), daemon=True).start()

    def rodar(self):
        familia = socket.AF_INET6 if ":" in self.args.host else socket.AF_INET
        escuta = socket.socket(familia, socket.SOCK_STREAM)
        escuta.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        escuta.bind((self.args.host, self.args.porta))
        escuta.listen(64)
        emitir(evento="pronto", porta=escuta.getsockname()[1])
        threading.Thread(target=self.aceitar, args=(escuta,), daemon=True).start()
        for linha in sys.stdin:
            linha = linha.strip()
            if not linha:
                continue
            cmd = json.loads(linha)
            c = cmd.get("cmd")
            if c == "sair":
                break
            try:
                if c == "roteiro":
                    with self.trava:
                        self.roteiros = list(cmd["roteiros"])
                elif c == "cru":
                    alvo = self.alvo(cmd)
                    threading.Thread(target=self.passos, args=(alvo, cmd["passos"]), daemon=True).start()
                else:
                    raise RuntimeError("comando desconhecido: " + str(c))
                emitir(evento="ok", id=cmd.get("id"))
            except Exception as e:
                emitir(evento="erro", id=cmd.get("id"), erro=type(e).__name__ + ": " + str(e))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--modo", choices=["ws", "wss", "cru"], default="ws")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--porta", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--chave")
    ap.add_argument("--eco", action="store_true")
    ap.add_argument("--rcvbuf", type=int, default=0, help="SO_RCVBUF of the listening socket (0: the system's)")
    args = ap.parse_args()
    if args.modo == "cru":
        Cru(args).rodar()
    else:
        asyncio.run(Conforme(args).rodar())


if __name__ == "__main__":
    main()
