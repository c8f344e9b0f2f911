"""The language server: diagnostics, hover, completion, definitions,
symbols and quick fixes for alpha files, over pygls.

Every request reads the latest analysis of its document (``document.py``);
an edit makes a new one at once, so that requests see the text they refer
to, while the diagnostics of a burst of edits are published once, a short
quiet moment (``DEBOUNCE``) after the last of them.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Mapping
from dataclasses import dataclass
from importlib.metadata import PackageNotFoundError, version

from lsprotocol import types
from pygls.lsp.server import LanguageServer
from pygls.workspace import TextDocument

from .. import operators
from .._stages import Operator
from ..lint import FieldEntry
from . import document as doc
from .settings import Settings, SettingsCache

DEBOUNCE = 0.01  # seconds of quiet after an edit before its diagnostics are published
SOURCE = "zephlar"


def _version() -> str:
    try:
        return version("zephlar")
    except PackageNotFoundError:
        return "0"


OPERATORS: dict[str, Operator] = {op.name: op for op in operators()}


@dataclass(slots=True)
class Analysis:
    version: int | None
    settings: Settings
    document: doc.Document


class AlphaServer(LanguageServer):
    def __init__(self) -> None:
        super().__init__("zephlar", _version())
        self.analyses: dict[str, Analysis] = {}
        self.pending: dict[str, asyncio.Task[None]] = {}
        self.settings = SettingsCache()
        self.told: set[str] = set()  # configuration problems shown to the user already

    # --- Analyses and positions ---------------------------------------------

    def analysis(self, uri: str) -> tuple[TextDocument, doc.Document]:
        """The analysis of the document's current text, made when missing."""
        text_document, analysis = self.full_analysis(uri)
        return text_document, analysis.document

    def full_analysis(self, uri: str) -> tuple[TextDocument, Analysis]:
        text_document = self.workspace.get_text_document(uri)
        settings = self.settings.for_path(text_document.path)
        cached = self.analyses.get(uri)
        if (
            cached is None
            or cached.settings is not settings
            or cached.version != text_document.version
            or cached.document.text != text_document.source
        ):
            previous = cached.document if cached is not None else None
            analysed = doc.analyse(text_document.path, text_document.source, settings.linter, previous)
            cached = self.analyses[uri] = Analysis(text_document.version, settings, analysed)
            if settings.problem is not None and settings.problem not in self.told:
                self.told.add(settings.problem)
                self.window_show_message(
                    types.ShowMessageParams(type=types.MessageType.Warning, message=f"zephlar: {settings.problem}")
                )
        return text_document, cached

    def position(self, text_document: TextDocument, analysed: doc.Document, offset: int) -> types.Position:
        line, column = analysed.lines.position(offset)
        start = analysed.lines.starts[line]
        before = analysed.text[start : start + column]
        # Every encoding counts an ASCII character as one unit.
        units = column if before.isascii() else text_document.position_codec.client_num_units(before)
        return types.Position(line=line, character=units)

    def range(self, text_document: TextDocument, analysed: doc.Document, start: int, end: int) -> types.Range:
        return types.Range(
            start=self.position(text_document, analysed, start), end=self.position(text_document, analysed, end)
        )

    def offset(self, text_document: TextDocument, analysed: doc.Document, position: types.Position) -> int:
        """The document offset of a client position (clamped to its line)."""
        starts = analysed.lines.starts
        line = min(position.line, len(starts) - 1)
        start = starts[line]
        stop = starts[line + 1] if line + 1 < len(starts) else len(analysed.text)
        codec = text_document.position_codec
        offset, units = start, 0
        while offset < stop and units < position.character and analysed.text[offset] not in "\r\n":
            units += codec.client_num_units(analysed.text[offset])
            offset += 1
        return offset

    # --- Diagnostics --------------------------------------------------------

    def diagnostic(
        self, text_document: TextDocument, analysed: doc.Document, unit: doc.Unit, problem: doc.Problem
    ) -> types.Diagnostic:
        message = problem.message if problem.help is None else f"{problem.message}\nhelp: {problem.help}"
        return types.Diagnostic(
            range=self.range(text_document, analysed, unit.offset + problem.start, unit.offset + problem.end),
            message=message,
            severity=(
                types.DiagnosticSeverity.Error if problem.severity == "error" else types.DiagnosticSeverity.Warning
            ),
            code=problem.code,
            source=SOURCE,
        )

    def diagnostics(self, uri: str) -> types.PublishDiagnosticsParams:
        text_document, analysed = self.analysis(uri)
        found = [
            self.diagnostic(text_document, analysed, unit, problem)
            for unit in analysed.units
            for problem in unit.problems
        ]
        return types.PublishDiagnosticsParams(uri=uri, diagnostics=found, version=text_document.version)

    def publish_soon(self, uri: str) -> None:
        """Publishes the diagnostics once the edits have paused for DEBOUNCE."""
        previous = self.pending.get(uri)
        if previous is not None:
            previous.cancel()
        self.pending[uri] = asyncio.get_running_loop().create_task(self._publish_later(uri))

    async def _publish_later(self, uri: str) -> None:
        await asyncio.sleep(DEBOUNCE)
        del self.pending[uri]
        if uri in self.workspace.text_documents:
            self.text_document_publish_diagnostics(self.diagnostics(uri))


server = AlphaServer()


# --- Document life ----------------------------------------------------------


@server.feature(types.TEXT_DOCUMENT_DID_OPEN)
def did_open(ls: AlphaServer, params: types.DidOpenTextDocumentParams) -> None:
    ls.text_document_publish_diagnostics(ls.diagnostics(params.text_document.uri))


@server.feature(types.TEXT_DOCUMENT_DID_CHANGE)
def did_change(ls: AlphaServer, params: types.DidChangeTextDocumentParams) -> None:
    ls.publish_soon(params.text_document.uri)


@server.feature(types.TEXT_DOCUMENT_DID_CLOSE)
def did_close(ls: AlphaServer, params: types.DidCloseTextDocumentParams) -> None:
    uri = params.text_document.uri
    task = ls.pending.pop(uri, None)
    if task is not None:
        task.cancel()
    ls.analyses.pop(uri, None)
    ls.text_document_publish_diagnostics(types.PublishDiagnosticsParams(uri=uri, diagnostics=[]))


# --- Configuration changes --------------------------------------------------

#: Files whose change may change the findings of every open document.
WATCHED = ("**/zephlar.toml", "**/pyproject.toml", "**/*.csv", "**/*.jsonl")


@server.feature(types.INITIALIZED)
async def initialized(ls: AlphaServer, params: types.InitializedParams) -> None:
    """Asks the client to report changes of configurations and field catalogues."""
    workspace = ls.client_capabilities.workspace
    watched = workspace.did_change_watched_files if workspace else None
    if watched is None or not watched.dynamic_registration:
        return  # edits still pick the changes up: each analysis looks at the files' times
    options = types.DidChangeWatchedFilesRegistrationOptions(
        watchers=[types.FileSystemWatcher(glob_pattern=pattern) for pattern in WATCHED]
    )
    try:
        await ls.client_register_capability_async(
            types.RegistrationParams(
                registrations=[
                    types.Registration(
                        id="zephlar-configuration",
                        method=types.WORKSPACE_DID_CHANGE_WATCHED_FILES,
                        register_options=options,
                    )
                ]
            )
        )
    except Exception as error:  # noqa: BLE001  a client that refuses: edits still pick changes up
        logging.getLogger(__name__).warning("cannot watch configuration files: %s", error)


@server.feature(types.WORKSPACE_DID_CHANGE_WATCHED_FILES)
def watched_files_changed(ls: AlphaServer, params: types.DidChangeWatchedFilesParams) -> None:
    for uri in list(ls.workspace.text_documents):
        ls.publish_soon(uri)


# --- Hover ------------------------------------------------------------------


def _code(text: str) -> str:
    return f"```\n{text}\n```"


def hover_text(unit: doc.Unit, name: doc.Name, fields: Mapping[str, FieldEntry]) -> str | None:
    text = name.token.text
    if name.role is doc.Role.OPERATOR:
        op = OPERATORS.get(text)
        return None if op is None else f"{_code(op.signature)}\n\n{op.description}"
    if name.role is doc.Role.KEYWORD:
        op = OPERATORS.get(name.call or "")
        keyword = next((k for k in op.keywords if k.name == text), None) if op else None
        if op is None or keyword is None:
            return None
        default = "required" if keyword.default is None else f"default {keyword.default}"
        return f"{_code(f'{text}: {keyword.kind}')}\n\nkeyword parameter of `{op.name}` ({default})"
    if name.role in (doc.Role.VARIABLE, doc.Role.TARGET) and name.assignment is not None:
        return f"{_code(name.assignment.text)}\n\nvariable"
    # A field: its kind as this alpha uses it (known when it parses), else as catalogued.
    entry = fields.get(text)
    kind = unit.field_kind(text) or (entry.kind if entry else None)
    lines = [
        _code(f"{text}: {kind}" if kind else text),
        "data field" if entry is None else "data field of the catalogue",
    ]
    if entry is not None and entry.description:
        lines.append(entry.description)
    if entry is not None and entry.dataset:
        lines.append(f"dataset: {entry.dataset}")
    return "\n\n".join(lines)


@server.feature(types.TEXT_DOCUMENT_HOVER)
def hover(ls: AlphaServer, params: types.HoverParams) -> types.Hover | None:
    text_document, analysis = ls.full_analysis(params.text_document.uri)
    analysed = analysis.document
    offset = ls.offset(text_document, analysed, params.position)
    unit = analysed.unit_at(offset)
    if unit is None:
        return None
    name = doc.name_at(unit.structure, offset - unit.offset)
    if name is None:
        return None
    text = hover_text(unit, name, analysis.settings.fields)
    if text is None:
        return None
    return types.Hover(
        contents=types.MarkupContent(kind=types.MarkupKind.Markdown, value=text),
        range=ls.range(text_document, analysed, unit.offset + name.token.start, unit.offset + name.token.end),
    )


# --- Completion -------------------------------------------------------------


def _snippet_support(ls: AlphaServer) -> bool:
    completion = ls.client_capabilities.text_document and ls.client_capabilities.text_document.completion
    item = completion and completion.completion_item
    return bool(item and item.snippet_support)


def operator_item(op: Operator, snippets: bool) -> types.CompletionItem:
    if snippets:
        holes = ", ".join(f"${{{i}:{p.name}}}" for i, p in enumerate(op.positional, 1))
        insert, form = f"{op.name}({holes})$0", types.InsertTextFormat.Snippet
    else:
        insert, form = op.name, types.InsertTextFormat.PlainText
    return types.CompletionItem(
        label=op.name,
        kind=types.CompletionItemKind.Function,
        detail=op.signature,
        documentation=op.description,
        insert_text=insert,
        insert_text_format=form,
    )


def completion_items(
    ls: AlphaServer, unit: doc.Unit, offset: int, fields: Mapping[str, FieldEntry]
) -> list[types.CompletionItem]:
    """What may be written at an offset of a unit."""
    around = doc.token_at(unit.structure, offset)
    if around is not None and around.kind in (doc.Kind.COMMENT, doc.Kind.STRING):
        return []
    items: list[types.CompletionItem] = []
    call = doc.open_call(unit.text, offset)
    op = OPERATORS.get(call.operator) if call else None
    if op is not None and call is not None:
        for keyword in op.keywords:
            if keyword.name not in call.keywords:
                default = "" if keyword.default is None else f" = {keyword.default}"
                items.append(
                    types.CompletionItem(
                        label=f"{keyword.name}=",
                        kind=types.CompletionItemKind.Property,
                        detail=f"{keyword.name}: {keyword.kind}{default}",
                        insert_text=f"{keyword.name}=",
                        sort_text=f"0{keyword.name}",
                    )
                )
    for assignment in doc.assigned_before(unit.structure, offset):
        items.append(
            types.CompletionItem(
                label=assignment.name,
                kind=types.CompletionItemKind.Variable,
                detail=assignment.text,
                sort_text=f"1{assignment.name}",
            )
        )
    for name, entry in fields.items():
        items.append(
            types.CompletionItem(
                label=name,
                kind=types.CompletionItemKind.Field,
                detail=entry.kind,
                documentation=entry.description,
                sort_text=f"2{name}",
            )
        )
    snippets = _snippet_support(ls)
    items.extend(operator_item(op, snippets) for op in OPERATORS.values())
    return items


@server.feature(
    types.TEXT_DOCUMENT_COMPLETION, types.CompletionOptions(trigger_characters=["(", ",", " "])
)
def completion(ls: AlphaServer, params: types.CompletionParams) -> types.CompletionList:
    text_document, analysis = ls.full_analysis(params.text_document.uri)
    analysed = analysis.document
    offset = ls.offset(text_document, analysed, params.position)
    unit = analysed.unit_at(offset)
    if unit is None:  # a blank or comment line of a .txt file
        line, _ = analysed.lines.position(offset)
        unit = doc.Unit(analysed.lines.starts[line], doc.check("", None))
    items = completion_items(ls, unit, offset - unit.offset, analysis.settings.fields)
    return types.CompletionList(is_incomplete=False, items=items)


# --- Definitions and symbols ------------------------------------------------


@server.feature(types.TEXT_DOCUMENT_DEFINITION)
def definition(ls: AlphaServer, params: types.DefinitionParams) -> types.Location | None:
    text_document, analysed = ls.analysis(params.text_document.uri)
    offset = ls.offset(text_document, analysed, params.position)
    unit = analysed.unit_at(offset)
    name = doc.name_at(unit.structure, offset - unit.offset) if unit else None
    if unit is None or name is None or name.assignment is None:
        return None
    target = name.assignment
    return types.Location(
        uri=params.text_document.uri,
        range=ls.range(text_document, analysed, unit.offset + target.name_start, unit.offset + target.name_end),
    )


@server.feature(types.TEXT_DOCUMENT_DOCUMENT_SYMBOL)
def document_symbols(ls: AlphaServer, params: types.DocumentSymbolParams) -> list[types.DocumentSymbol]:
    text_document, analysed = ls.analysis(params.text_document.uri)
    symbols = []
    for unit in analysed.units:
        for assignment in unit.structure.assignments:
            symbols.append(
                types.DocumentSymbol(
                    name=assignment.name,
                    detail=assignment.value,
                    kind=types.SymbolKind.Variable,
                    range=ls.range(
                        text_document, analysed, unit.offset + assignment.start, unit.offset + assignment.end
                    ),
                    selection_range=ls.range(
                        text_document, analysed, unit.offset + assignment.name_start, unit.offset + assignment.name_end
                    ),
                )
            )
    return symbols


# --- Quick fixes -------------------------------------------------------------


def _short(text: str, limit: int = 40) -> str:
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


def fix_title(unit: doc.Unit, problem: doc.Problem) -> str:
    assert problem.fix is not None
    start, end, replacement = problem.fix
    old = unit.text[start:end]
    if not replacement:
        return f"Remove `{_short(old)}`"
    return f"Replace `{_short(old)}` with `{_short(replacement)}`"


@server.feature(
    types.TEXT_DOCUMENT_CODE_ACTION, types.CodeActionOptions(code_action_kinds=[types.CodeActionKind.QuickFix])
)
def code_actions(ls: AlphaServer, params: types.CodeActionParams) -> list[types.CodeAction]:
    """The lint's safe fixes of the findings that touch the requested range."""
    text_document, analysed = ls.analysis(params.text_document.uri)
    first = ls.offset(text_document, analysed, params.range.start)
    last = ls.offset(text_document, analysed, params.range.end)
    actions = []
    for unit in analysed.units:
        for problem in unit.problems:
            if problem.fix is None:
                continue
            start, end = unit.offset + problem.start, unit.offset + problem.end
            if end < first or start > last:
                continue
            fix_start, fix_end, replacement = problem.fix
            edit = types.TextEdit(
                range=ls.range(text_document, analysed, unit.offset + fix_start, unit.offset + fix_end),
                new_text=replacement,
            )
            actions.append(
                types.CodeAction(
                    title=fix_title(unit, problem),
                    kind=types.CodeActionKind.QuickFix,
                    diagnostics=[ls.diagnostic(text_document, analysed, unit, problem)],
                    edit=types.WorkspaceEdit(changes={params.text_document.uri: [edit]}),
                    is_preferred=True,
                )
            )
    return actions


def main() -> int:
    server.start_io()
    return 0
