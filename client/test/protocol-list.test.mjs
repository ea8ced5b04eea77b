// The client's types name exactly the codes of event-protocol/protocol.json,
// the list the helpers are held to: a code one side gains and the other
// lacks fails here. Read from the sources with the pinned TypeScript, so
// that a type may move between modules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = dirname(fileURLToPath(import.meta.url));
const list = JSON.parse(readFileSync(join(here, '..', '..', 'event-protocol', 'protocol.json'), 'utf8'));
const sourceDir = join(here, '..', 'src');

const sources = readdirSync(sourceDir, { recursive: true })
    .filter((name) => name.endsWith('.ts') && !name.endsWith('.d.ts'))
    .map((name) => {
        const path = join(sourceDir, name);
        return ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest, true);
    });

function declarations() {
    const found = new Map();
    for (const source of sources) {
        for (const statement of source.statements) {
            if (ts.isTypeAliasDeclaration(statement) || ts.isInterfaceDeclaration(statement)) {
                found.set(statement.name.text, statement);
            }
        }
    }
    return found;
}

// The string literals of a union such as 'a' | 'b'.
function literals(alias) {
    assert.ok(alias && ts.isTypeAliasDeclaration(alias), 'a type alias');
    const members = ts.isUnionTypeNode(alias.type) ? alias.type.types : [alias.type];
    return members.map((member) => {
        assert.ok(ts.isLiteralTypeNode(member) && ts.isStringLiteral(member.literal), member.getText());
        return member.literal.text;
    });
}

const sorted = (values) => [...values].sort();
const found = declarations();

test('each union of codes names exactly the listed codes', () => {
    const cases = [
        ['HelperFailureCode', 'errors'],
        ['KnownNoticeCode', 'notices'],
        ['ClientFailureCode', 'clientErrors'],
    ];
    for (const [type, section] of cases) {
        assert.ok(found.has(type), `type ${type} not found in src/`);
        const listed = sorted(Object.keys(list[section]));
        assert.deepEqual(sorted(literals(found.get(type))), listed, `${type} vs ${section}`);
    }
});

test("a notice's listed members are members of Notice, with their types", () => {
    const notice = found.get('Notice');
    assert.ok(notice && ts.isInterfaceDeclaration(notice), 'interface Notice not found in src/');
    const properties = new Map();
    for (const member of notice.members) {
        if (ts.isPropertySignature(member) && member.type) {
            properties.set(member.name.getText(), member.type.getText());
        }
    }
    const tsType = { string: 'string', integer: 'number', number: 'number', boolean: 'boolean' };
    for (const [code, members] of Object.entries(list.notices)) {
        for (const [member, type] of Object.entries(members)) {
            assert.equal(properties.get(member), tsType[type], `Notice.${member} (with "${code}")`);
        }
    }
});

// The event names the client acts on: those it compares a line's "event"
// with, or switches on. A listed event it lacks would reach hosts as a
// "protocol" error.
function handledEvents() {
    const names = new Set();
    const isEventMember = (node) => ts.isPropertyAccessExpression(node) && node.name.text === 'event';
    const comparisons = [ts.SyntaxKind.EqualsEqualsEqualsToken, ts.SyntaxKind.ExclamationEqualsEqualsToken];
    const visit = (node) => {
        if (ts.isBinaryExpression(node) && comparisons.includes(node.operatorToken.kind)) {
            for (const [side, other] of [
                [node.left, node.right],
                [node.right, node.left],
            ]) {
                if (isEventMember(side) && ts.isStringLiteral(other)) names.add(other.text);
            }
        }
        if (ts.isSwitchStatement(node) && isEventMember(node.expression)) {
            for (const clause of node.caseBlock.clauses) {
                if (ts.isCaseClause(clause) && ts.isStringLiteral(clause.expression)) {
                    names.add(clause.expression.text);
                }
            }
        }
        ts.forEachChild(node, visit);
    };
    for (const source of sources) visit(source);
    return names;
}

test('the client handles exactly the listed events', () => {
    assert.deepEqual(sorted(handledEvents()), sorted(Object.keys(list.events)));
});
