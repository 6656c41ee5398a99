/*
 * Pins the two text forms of an organisation definition: a debug text, on one line or spread over
 * several, and JSON. The debug texts are compared whole, so they fix the order of fields, the
 * quoting and the indentation. The JSON tests read a definition, write it back and compare, then
 * list inputs that must be refused. Those refusals are checked by message alone, without the
 * position.
 */
#include "zelk/org_definition.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::zelk {
namespace {

// Builds a new value on each call, so the tests can change or compare copies freely. One role
// keeps the defaults and the other sets agent_id and is_vacant, which puts both None and Some, and
// both false and true, into the debug text.
OrgDefinition sample() {
  OrgDefinition org{"acme", "Acme", {}};
  DepartmentConfig eng{"eng", "Engineering", "cto", {}, {}, {}};
  eng.teams.push_back(TeamConfig{"core", "Core", "lead", {RoleConfig{"lead", "Lead"}}});
  RoleConfig cto{"cto", "CTO"};
  cto.agent_id = "agent-7";
  cto.is_vacant = true;
  eng.roles.push_back(cto);
  org.departments.push_back(eng);
  return org;
}

TEST(OrgDefinitionDebug, SingleLineForm) {
  // Quotes inside a string are escaped in the output, so a name cannot be mistaken for the end of
  // its field.
  EXPECT_EQ(debug_text(OrgDefinition{"o", "Org \"X\"", {}}),
            R"(OrgDefinition { org_id: "o", name: "Org \"X\"", departments: [] })");
  EXPECT_EQ(debug_text(sample()),
            R"(OrgDefinition { org_id: "acme", name: "Acme", departments: [DepartmentConfig { id: "eng", )"
            R"(name: "Engineering", head_role_id: "cto", teams: [TeamConfig { id: "core", name: "Core", )"
            R"(lead_role_id: "lead", roles: [RoleConfig { id: "lead", name: "Lead", reports_to_role_id: None, )"
            R"(is_vacant: false, is_external: false, agent_id: None, is_primary_for_unit: false, unit_id: None, )"
            R"(auto_suspend_on_vacancy: false }] }], roles: [RoleConfig { id: "cto", name: "CTO", )"
            R"(reports_to_role_id: None, is_vacant: true, is_external: false, agent_id: Some("agent-7"), )"
            R"(is_primary_for_unit: false, unit_id: None, auto_suspend_on_vacancy: false }], departments: [] }] })");
}

TEST(OrgDefinitionDebug, AlternateFormPutsEachFieldOnItsLine) {
  // An empty list stays on one line as [], while each field, the last one included, ends in a
  // comma.
  EXPECT_EQ(debug_text(OrgDefinition{"o", "Org", {}}, true),
            "OrgDefinition {\n"
            "    org_id: \"o\",\n"
            "    name: \"Org\",\n"
            "    departments: [],\n"
            "}");
  // One department is enough to show nesting: every level adds four spaces, so the department's
  // fields stand at twelve.
  OrgDefinition org{"o", "Org", {DepartmentConfig{"d", "D", "h", {}, {}, {}}}};
  EXPECT_EQ(debug_text(org, true),
            "OrgDefinition {\n"
            "    org_id: \"o\",\n"
            "    name: \"Org\",\n"
            "    departments: [\n"
            "        DepartmentConfig {\n"
            "            id: \"d\",\n"
            "            name: \"D\",\n"
            "            head_role_id: \"h\",\n"
            "            teams: [],\n"
            "            roles: [],\n"
            "            departments: [],\n"
            "        },\n"
            "    ],\n"
            "}");
}

TEST(OrgDefinitionJson, DefaultsOnReadAndEveryFieldOnWrite) {
  // Unknown keys are skipped at either level, and an unknown key may even be repeated, as z is
  // here. A repeated known key is refused, as the next test shows. The explicit null for agent_id
  // reads like an absent one.
  auto org = core::record_from_json<OrgDefinition>(
      R"({"name":"Acme","org_id":"acme","extra":[1,{"x":2}],"departments":[)"
      R"({"id":"eng","name":"Eng","head_role_id":"cto",)"
      R"("roles":[{"id":"cto","name":"CTO","agent_id":null,"z":1,"z":2}],)"
      R"("departments":[{"id":"sub","name":"Sub","head_role_id":"s"}]}]})");
  ASSERT_TRUE(org) << org.error().to_string();
  // The nested department gave no teams, roles or departments, yet all three are written as empty
  // lists.
  EXPECT_EQ(core::record_to_json(*org),
            R"({"org_id":"acme","name":"Acme","departments":[{"id":"eng","name":"Eng","head_role_id":"cto",)"
            R"("teams":[],"roles":[{"id":"cto","name":"CTO","reports_to_role_id":null,"is_vacant":false,)"
            R"("is_external":false,"agent_id":null,"is_primary_for_unit":false,"unit_id":null,)"
            R"("auto_suspend_on_vacancy":false}],"departments":[{"id":"sub","name":"Sub","head_role_id":"s",)"
            R"("teams":[],"roles":[],"departments":[]}]}]})");
  // Reading back what was written must give an equal value, including the agent and the vacancy
  // flag that differ from the defaults.
  auto back = core::record_from_json<OrgDefinition>(core::record_to_json(sample()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
}

TEST(OrgDefinitionJson, Refusals) {
  struct Case {
    std::string_view json, message;
  } cases[] = {
      {R"({"org_id":"o","name":"n"})", "missing field `departments`"},
      {R"({"org_id":"o","name":"n","departments":[{"id":"d","name":"D"}]})", "missing field `head_role_id`"},
      {R"({"org_id":"o","name":"n","departments":[{"id":"d","name":"D","head_role_id":"h",)"
       R"("teams":[{"id":"t","name":"T"}]}]})",
       "missing field `lead_role_id`"},
      {R"({"org_id":"o","name":"n","departments":[{"id":"d","name":"D","head_role_id":"h","roles":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"org_id":"o","org_id":"p"})", "duplicate field `org_id`"},
      {R"({"org_id":"o","name":"n","departments":[{"id":"d","name":"D","head_role_id":"h",)"
       R"("roles":[{"id":"r","name":"R","is_vacant":null}]}]})",
       "invalid type: null, expected a boolean"},
      {R"("acme")", "invalid type: string \"acme\", expected struct OrgDefinition"},
  };
  for (const auto& c : cases) {
    // Compares the bare message field, so these rows stay valid if a text is laid out differently
    // and its columns move.
    auto r = core::record_from_json<OrgDefinition>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace rudivir::zelk
