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

function declarations() {
    const files = readdirSync(sourceDir).filter((name) => name.endsWith('.ts'));
    const found = new Map();
    for (const name of files) {
        const path = join(sourceDir, name);
        const source = ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.Latest, true);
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
        assert.deepEqual(sorted(literals(found.get(type))), sorted(Object.keys(list[section])), `${type} vs ${section}`);
    }
});

test("a notice's listed members are members of Notice, with their types", () => {
    const notice = found.get('Notice');
    assert.ok(notice && ts.isInterfaceDeclaration(notice), 'interface Notice not found in src/');
    const properties = new Map();
    for (const member of notice.members) {
        if (ts.isPropertySignature(member) && member.type) properties.set(member.name.getText(), member.type.getText());
    }
    const tsType = { string: 'string', integer: 'number', number: 'number', boolean: 'boolean' };
    for (const [code, members] of Object.entries(list.notices)) {
        for (const [member, type] of Object.entries(members)) {
            assert.equal(properties.get(member), tsType[type], `Notice.${member} (with "${code}")`);
        }
    }
});
