"""The language server end to end: a real client (pytest-lsp) starts
``zephlar lsp`` as a subprocess and talks to it over stdio."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

pytest.importorskip("pygls")
pytest_lsp = pytest.importorskip("pytest_lsp")

from lsprotocol import types  # noqa: E402
from pytest_lsp import ClientServerConfig, LanguageClient, client_capabilities  # noqa: E402

pytestmark = pytest.mark.asyncio

SERVER = [sys.executable, "-m", "zephlar", "lsp"]


async def start(client: LanguageClient, root: Path, spec: str) -> None:
    client.registrations = []  # type: ignore[attr-defined]

    @client.feature(types.CLIENT_REGISTER_CAPABILITY)
    def register(params: types.RegistrationParams) -> None:
        client.registrations.extend(params.registrations)  # type: ignore[attr-defined]

    await client.initialize_session(
        types.InitializeParams(capabilities=client_capabilities(spec), root_uri=root.as_uri())
    )


# Code's capabilities: UTF-16 positions, snippets.
@pytest_lsp.fixture(config=ClientServerConfig(server_command=SERVER))
async def client(lsp_client: LanguageClient, tmp_path: Path):
    await start(lsp_client, tmp_path, "visual-studio-code")
    yield
    await lsp_client.shutdown_session()


# Neovim 0.11's: UTF-8 positions first.
@pytest_lsp.fixture(config=ClientServerConfig(server_command=SERVER))
async def utf8_client(lsp_client: LanguageClient, tmp_path: Path):
    await start(lsp_client, tmp_path, "neovim@v0.11.0")
    yield
    await lsp_client.shutdown_session()


# Neovim 0.10's: no snippets.
@pytest_lsp.fixture(config=ClientServerConfig(server_command=SERVER))
async def plain_client(lsp_client: LanguageClient, tmp_path: Path):
    await start(lsp_client, tmp_path, "neovim@v0.10.0")
    yield
    await lsp_client.shutdown_session()


# --- Helpers ----------------------------------------------------------------


class Doc:
    """One open document of the client."""

    def __init__(self, client: LanguageClient, path: Path, text: str) -> None:
        self.client, self.uri, self.text, self.version = client, path.as_uri(), text, 1
        language = "alpha"
        client.text_document_did_open(
            types.DidOpenTextDocumentParams(
                text_document=types.TextDocumentItem(uri=self.uri, language_id=language, version=1, text=text)
            )
        )

    def identifier(self) -> types.TextDocumentIdentifier:
        return types.TextDocumentIdentifier(uri=self.uri)

    def change(self, start: tuple[int, int], end: tuple[int, int], new: str) -> None:
        """Replaces the text between two (line, character) positions."""
        self.version += 1
        self.client.text_document_did_change(
            types.DidChangeTextDocumentParams(
                text_document=types.VersionedTextDocumentIdentifier(uri=self.uri, version=self.version),
                content_changes=[
                    types.TextDocumentContentChangePartial(range=span(start, end), text=new)
                ],
            )
        )

    async def diagnostics(self) -> list[types.Diagnostic]:
        """The diagnostics published for the current version. Await them right
        after the open or the edit, so that the notification is not missed."""
        while True:
            params = await self.client.wait_for_notification(types.TEXT_DOCUMENT_PUBLISH_DIAGNOSTICS)
            if params.uri == self.uri and params.version == self.version:
                return list(params.diagnostics)

    def at(self, line: int, character: int) -> types.Position:
        return types.Position(line=line, character=character)


def span(start: tuple[int, int], end: tuple[int, int]) -> types.Range:
    return types.Range(
        start=types.Position(line=start[0], character=start[1]), end=types.Position(line=end[0], character=end[1])
    )


def shape(diagnostic: types.Diagnostic) -> tuple:
    r = diagnostic.range
    return (r.start.line, r.start.character, r.end.line, r.end.character, diagnostic.code, diagnostic.severity)


def apply(text: str, edits: list[types.TextEdit]) -> str:
    """The text after edits (positions in characters, no astral characters)."""
    lines = text.split("\n")

    def offset(position: types.Position) -> int:
        return sum(len(line) + 1 for line in lines[: position.line]) + position.character

    for edit in sorted(edits, key=lambda e: offset(e.range.start), reverse=True):
        text = text[: offset(edit.range.start)] + edit.new_text + text[offset(edit.range.end) :]
    return text


# --- Diagnostics ------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "text", "expected"),
    [
        # A whole-file alpha: the error's line and columns are the file's.
        ("a.alpha", "x = rank(close);\n\nts_mean(x)\n", [(2, 0, 2, 10, "P001", types.DiagnosticSeverity.Error)]),
        ("ok.alpha", "x = rank(close);\nts_mean(x, 5)\n", []),
        # One alpha per line; comment and blank lines are skipped, positions are the file's.
        (
            "many.txt",
            "# momentum\nrank(close)\n\nts_mean(close)\n  group_rank(x, sector) +\n",
            [(3, 0, 3, 14, "P001", types.DiagnosticSeverity.Error), (4, 25, 4, 25, "P001", types.DiagnosticSeverity.Error)],
        ),
        ("blank.alpha", "\n\n", []),
    ],
)
async def test_diagnostics_on_open(client: LanguageClient, tmp_path: Path, name, text, expected):
    document = Doc(client, tmp_path / name, text)
    found = await document.diagnostics()
    assert [shape(d) for d in found] == expected
    assert all(d.source == "zephlar" for d in found)


async def test_diagnostic_message_is_the_errors_own(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.alpha", "ts_mean(close)")
    (found,) = await document.diagnostics()
    assert found.message == "operator `ts_mean` check failed: InvalidPositionalArgumentCount { expected: 2, actual: 1 }"


async def test_diagnostics_follow_edits(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.alpha", "x = ts_mean(close, 5);\nrank(x)\n")
    assert await document.diagnostics() == []
    document.change((0, 17), (0, 20), "")  # drops ", 5"
    (found,) = await document.diagnostics()
    assert shape(found) == (0, 4, 0, 18, "P001", types.DiagnosticSeverity.Error)
    document.change((0, 17), (0, 17), ", 20")
    assert await document.diagnostics() == []
    # Several edits in a burst give diagnostics for the last version.
    document.change((1, 0), (1, 0), "(")
    document.change((1, 8), (1, 8), " +")
    (found,) = await document.diagnostics()
    assert found.range.start.line == 1


async def test_columns_in_utf16_and_utf8(client: LanguageClient, utf8_client: LanguageClient, tmp_path: Path):
    # An astral character in a comment before the error: 2 UTF-16 code units, 4 UTF-8 bytes.
    text = "/* 🙂 */ ts_mean(close)"
    (in_utf16,) = await Doc(client, tmp_path / "a.alpha", text).diagnostics()
    (in_utf8,) = await Doc(utf8_client, tmp_path / "b.alpha", text).diagnostics()
    assert (in_utf16.range.start.character, in_utf16.range.end.character) == (9, 23)
    assert (in_utf8.range.start.character, in_utf8.range.end.character) == (11, 25)


async def test_closing_clears_diagnostics(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.alpha", "rank(")
    assert len(await document.diagnostics()) == 1
    client.text_document_did_close(types.DidCloseTextDocumentParams(text_document=document.identifier()))
    await client.wait_for_notification(types.TEXT_DOCUMENT_PUBLISH_DIAGNOSTICS)
    assert list(client.diagnostics[document.uri]) == []


# --- Hover ------------------------------------------------------------------

HOVER_TEXT = "x = ts_mean(close, 20);\ny = rank(x, rate=0);\ngroup_neutralize(y - x, sector)\n"


@pytest.mark.parametrize(
    ("line", "character", "expected", "covers"),
    [
        (0, 6, "```\nts_mean(x: matrix, d: positive integer) -> matrix\n```\n\nMean of x over the past d days", (0, 4, 0, 11)),
        (0, 13, "```\nclose: matrix\n```\n\ndata field", (0, 12, 0, 17)),
        (2, 26, "```\nsector: group\n```\n\ndata field", (2, 24, 2, 30)),
        (1, 9, "```\nx = ts_mean(close, 20)\n```\n\nvariable", (1, 9, 1, 10)),
        (2, 21, "```\nx = ts_mean(close, 20)\n```\n\nvariable", (2, 21, 2, 22)),
        (1, 0, "```\ny = rank(x, rate=0)\n```\n\nvariable", (1, 0, 1, 1)),
        (1, 13, "```\nrate: 0 or 2\n```\n\nkeyword parameter of `rank` (default 2)", (1, 12, 1, 16)),
    ],
)
async def test_hover(client: LanguageClient, tmp_path: Path, line, character, expected, covers):
    document = Doc(client, tmp_path / "a.alpha", HOVER_TEXT)
    result = await client.text_document_hover_async(
        types.HoverParams(text_document=document.identifier(), position=document.at(line, character))
    )
    assert result is not None
    assert result.contents.value == expected
    r = result.range
    assert (r.start.line, r.start.character, r.end.line, r.end.character) == covers


@pytest.mark.parametrize(("line", "character"), [(0, 1 + 1), (0, 19), (0, 22)])
async def test_no_hover_off_names(client: LanguageClient, tmp_path: Path, line, character):
    document = Doc(client, tmp_path / "a.alpha", "x  = ts_mean(close, 20); x")
    result = await client.text_document_hover_async(
        types.HoverParams(text_document=document.identifier(), position=document.at(line, character))
    )
    assert result is None


# --- Completion -------------------------------------------------------------


async def complete(client: LanguageClient, document: Doc, line: int, character: int) -> dict[str, types.CompletionItem]:
    result = await client.text_document_completion_async(
        types.CompletionParams(text_document=document.identifier(), position=document.at(line, character))
    )
    assert isinstance(result, types.CompletionList)
    return {item.label: item for item in result.items}


async def test_completion_of_operators_with_snippets(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.alpha", "ts_")
    items = await complete(client, document, 0, 3)
    item = items["ts_mean"]
    assert item.kind == types.CompletionItemKind.Function
    assert item.insert_text == "ts_mean(${1:x}, ${2:d})$0"
    assert item.insert_text_format == types.InsertTextFormat.Snippet
    assert item.detail == "ts_mean(x: matrix, d: positive integer) -> matrix"
    assert items["max"].insert_text == "max(${1:x1}, ${2:x2})$0"
    assert len([i for i in items.values() if i.kind == types.CompletionItemKind.Function]) == 108


async def test_completion_without_snippet_support_inserts_the_name(plain_client: LanguageClient, tmp_path: Path):
    items = await complete(plain_client, Doc(plain_client, tmp_path / "a.alpha", "ts_"), 0, 3)
    assert items["ts_mean"].insert_text == "ts_mean"
    assert items["ts_mean"].insert_text_format == types.InsertTextFormat.PlainText


async def test_completion_of_keywords_and_variables(client: LanguageClient, tmp_path: Path):
    text = "a = close;\nb = rank(a);\nc = bucket(rank(b), range='0,1,0.1', \nd = 1"
    document = Doc(client, tmp_path / "a.alpha", text)
    items = await complete(client, document, 2, 37)
    keywords = sorted(label for label, item in items.items() if item.kind == types.CompletionItemKind.Property)
    assert keywords == ["NaNGroup=", "buckets=", "skipBoth="]  # range= is given already
    assert items["skipBoth="].detail == "skipBoth: boolean = false"
    variables = sorted(label for label, item in items.items() if item.kind == types.CompletionItemKind.Variable)
    assert variables == ["a", "b"]  # c is being written, d comes later
    assert items["b"].detail == "b = rank(a)"


async def test_completion_inside_an_inner_call_offers_its_keywords(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.alpha", "group_rank(ts_rank(close, 5, ), sector)")
    items = await complete(client, document, 0, 29)
    assert [label for label, i in items.items() if i.kind == types.CompletionItemKind.Property] == ["constant="]


@pytest.mark.parametrize("text", ["x = 'ts_", "# ts_", "rank(x) /* ts_"])
async def test_no_completion_in_strings_and_comments(client: LanguageClient, tmp_path: Path, text):
    document = Doc(client, tmp_path / "a.alpha", text)
    assert await complete(client, document, 0, len(text)) == {}


async def test_completion_on_a_blank_line_of_a_txt_file(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.txt", "a = close; rank(a)\n\n")
    items = await complete(client, document, 1, 0)
    assert "ts_mean" in items
    assert "a" not in items  # variables belong to their own line's alpha


# --- Definition and symbols -------------------------------------------------


@pytest.mark.parametrize(
    ("line", "character", "target"),
    [
        (2, 17, (0, 0, 0, 5)),  # alpha in the signal
        (1, 12, (0, 0, 0, 5)),  # alpha in the second assignment
        (2, 8, (1, 0, 1, 4)),  # beta
        (0, 2, (0, 0, 0, 5)),  # an assignment's own name
    ],
)
async def test_definition(client: LanguageClient, tmp_path: Path, line, character, target):
    text = "alpha = ts_mean(close, 20);\nbeta = rank(alpha);\nrank(beta - alpha)"
    document = Doc(client, tmp_path / "a.alpha", text)
    result = await client.text_document_definition_async(
        types.DefinitionParams(text_document=document.identifier(), position=document.at(line, character))
    )
    assert isinstance(result, types.Location) and result.uri == document.uri
    r = result.range
    assert (r.start.line, r.start.character, r.end.line, r.end.character) == target


async def test_no_definition_for_fields_and_operators(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.alpha", "x = rank(close); x")
    for character in (5, 10):
        result = await client.text_document_definition_async(
            types.DefinitionParams(text_document=document.identifier(), position=document.at(0, character))
        )
        assert result is None


async def test_document_symbols(client: LanguageClient, tmp_path: Path):
    text = "# two alphas\nx = rank(close); y = x * 2; y\nz = ts_delta(open, 1); -z\n"
    document = Doc(client, tmp_path / "a.txt", text)
    result = await client.text_document_document_symbol_async(
        types.DocumentSymbolParams(text_document=document.identifier())
    )
    assert result is not None
    rows = [
        (s.name, s.detail, s.kind, s.range.start.line, s.range.start.character, s.range.end.character,
         s.selection_range.end.character)
        for s in result
    ]
    assert rows == [
        ("x", "rank(close)", types.SymbolKind.Variable, 1, 0, 15, 1),
        ("y", "x * 2", types.SymbolKind.Variable, 1, 17, 26, 18),
        ("z", "ts_delta(open, 1)", types.SymbolKind.Variable, 2, 0, 21, 1),
    ]


# --- Lint findings, quick fixes and configuration ---------------------------


async def test_lint_findings_with_code_severity_and_range(client: LanguageClient, tmp_path: Path):
    text = "x = ts_men(close, 5);\ny = rank(x);\nx - x\n"
    found = await Doc(client, tmp_path / "a.alpha", text).diagnostics()
    assert [shape(d) for d in found] == [
        (0, 4, 0, 10, "O001", types.DiagnosticSeverity.Error),
        (1, 0, 1, 1, "B001", types.DiagnosticSeverity.Warning),
        (2, 0, 2, 5, "D002", types.DiagnosticSeverity.Warning),
    ]
    assert found[0].message == "unknown operator `ts_men`\nhelp: did you mean `ts_mean`?"


async def test_lint_findings_of_a_txt_file_are_placed_on_their_lines(client: LanguageClient, tmp_path: Path):
    text = "# first\nrank(close)\n  Scale(close)\n"
    (found,) = await Doc(client, tmp_path / "a.txt", text).diagnostics()
    assert shape(found) == (2, 2, 2, 7, "O001", types.DiagnosticSeverity.Error)


async def code_actions(client: LanguageClient, document: Doc, diagnostic: types.Diagnostic) -> list[types.CodeAction]:
    result = await client.text_document_code_action_async(
        types.CodeActionParams(
            text_document=document.identifier(),
            range=diagnostic.range,
            context=types.CodeActionContext(diagnostics=[diagnostic]),
        )
    )
    return [action for action in result or [] if isinstance(action, types.CodeAction)]


@pytest.mark.parametrize(
    ("text", "title", "fixed"),
    [
        ("x = ts_men(close, 5);\nrank(x)\n", "Replace `ts_men` with `ts_mean`", "x = ts_mean(close, 5);\nrank(x)\n"),
        ("x = rank(close); y = 1;\nx\n", "Remove `y = 1;`", "x = rank(close); \nx\n"),
    ],
)
async def test_quick_fix_applied_to_the_document(client: LanguageClient, tmp_path: Path, text, title, fixed):
    document = Doc(client, tmp_path / "a.alpha", text)
    (finding,) = await document.diagnostics()
    (action,) = await code_actions(client, document, finding)
    assert action.title == title and action.kind == types.CodeActionKind.QuickFix
    assert action.diagnostics and action.diagnostics[0].code == finding.code
    edits = action.edit.changes[document.uri]
    assert apply(text, edits) == fixed
    # The client applies the edit; the finding goes.
    for edit in edits:
        r = edit.range
        document.change((r.start.line, r.start.character), (r.end.line, r.end.character), edit.new_text)
    assert await document.diagnostics() == []


async def test_no_quick_fix_without_a_safe_fix(client: LanguageClient, tmp_path: Path):
    document = Doc(client, tmp_path / "a.alpha", "ts_corr(close, close, 5)")
    (finding,) = await document.diagnostics()
    assert finding.code == "D001"
    assert await code_actions(client, document, finding) == []


CATALOGUE = "name,kind,description,dataset\nclose,matrix,Daily close price,pv1\nsector,group,GICS sector,pv1\n"


@pytest.fixture
def project(tmp_path: Path) -> Path:
    """A project whose pyproject.toml configures the lint; alphas live in a subdirectory."""
    (tmp_path / "fields.csv").write_text(CATALOGUE, encoding="utf-8")
    (tmp_path / "pyproject.toml").write_text(
        '[tool.zephlar]\nignore = ["B001"]\nfields = "fields.csv"\n', encoding="utf-8"
    )
    (tmp_path / "alphas").mkdir()
    return tmp_path / "alphas"


async def test_configuration_is_read_as_the_cli_reads_it(client: LanguageClient, project: Path):
    text = "unused = 1;\ngroup_rank(clse, sector)\n"
    found = await Doc(client, project / "a.alpha", text).diagnostics()
    assert [(d.code, d.range.start.line, d.range.start.character) for d in found] == [("F001", 1, 11)]
    assert "close" in found[0].message


async def test_hover_and_completion_use_the_field_catalogue(client: LanguageClient, project: Path):
    document = Doc(client, project / "a.alpha", "x = rank(close);\ngroup_rank(x, sector)")
    hover = await client.text_document_hover_async(
        types.HoverParams(text_document=document.identifier(), position=document.at(0, 11))
    )
    assert hover is not None
    assert hover.contents.value == "```\nclose: matrix\n```\n\ndata field of the catalogue\n\nDaily close price\n\ndataset: pv1"
    items = await complete(client, document, 1, 14)
    fields = {label: (i.detail, i.documentation) for label, i in items.items() if i.kind == types.CompletionItemKind.Field}
    assert fields == {"close": ("matrix", "Daily close price"), "sector": ("group", "GICS sector")}


async def test_a_changed_configuration_applies_to_the_next_analysis(client: LanguageClient, project: Path):
    document = Doc(client, project / "a.alpha", "unused = 1;\nrank(close)\n")
    assert await document.diagnostics() == []
    (project.parent / "pyproject.toml").write_text('[tool.zephlar]\nselect = ["B"]\n', encoding="utf-8")
    document.change((1, 11), (1, 11), " ")
    assert [d.code for d in await document.diagnostics()] == ["B001"]


async def test_a_broken_configuration_is_reported_and_the_defaults_apply(client: LanguageClient, tmp_path: Path):
    (tmp_path / "zephlar.toml").write_text('select = ["NOPE"]\n', encoding="utf-8")
    found = await Doc(client, tmp_path / "a.alpha", "ts_men(close, 5)").diagnostics()
    assert [d.code for d in found] == ["O001"]
    assert any("NOPE" in message.message for message in client.messages)


async def test_a_changed_configuration_is_published_when_the_client_reports_it(
    client: LanguageClient, project: Path
):
    document = Doc(client, project / "a.alpha", "unused = 1;\nrank(close)\n")
    assert await document.diagnostics() == []
    (registration,) = client.registrations
    assert registration.method == types.WORKSPACE_DID_CHANGE_WATCHED_FILES
    patterns = [watcher["globPattern"] for watcher in registration.register_options["watchers"]]
    assert "**/pyproject.toml" in patterns and "**/zephlar.toml" in patterns
    config = project.parent / "pyproject.toml"
    config.write_text('[tool.zephlar]\nselect = ["B"]\n', encoding="utf-8")
    client.workspace_did_change_watched_files(
        types.DidChangeWatchedFilesParams(
            changes=[types.FileEvent(uri=config.as_uri(), type=types.FileChangeType.Changed)]
        )
    )
    assert [d.code for d in await document.diagnostics()] == ["B001"]
