// The catalogue the editor receives: which types, in which order, and their exact descriptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "engine/help.h"

namespace dororiruvi::blocks {
namespace {

// Holds the registered block types and their help to literal tables, so that a change in what the
// editor is sent fails a test. The catalogue tests read a registry of their own, which filled()
// builds on the first call and then shares, so they do not touch the global one. The help tests
// take their records from engine::help_for; the first of them clears and refills the global
// registry to compare each record with its catalogue entry, setting by setting and output by
// output. The later ones look at wording, at placeholders in the examples and at the JSON form.
engine::BlockTypes& filled() {
  // A local static is set up once, on the first call, which is why the next test does not register
  // the types a second time. The registry is never deleted, so it outlasts every test that holds a
  // pointer to one of its entries.
  static engine::BlockTypes* registry = [] {
    auto* r = new engine::BlockTypes;
    register_all_blocks(*r);
    return r;
  }();
  return *registry;
}

// The whole catalogue in the editor's order: every registered type must be in the table and keep
// its place in it, and every type of the table must be registered.
TEST(Catalogue, TypesInCatalogueOrderWithTitlesCategoriesAndPorts) {
  const struct {
    const char* type;
    const char* title;
    const char* category;
    // Counts every port, untitled ones too: click has 4, the last of which carries no title and
    // only a hint.
    std::size_t outputs;
  } expected[] = {
      {"device_action", "Действие", "action", 1},
      {"mqtt_publish", "Публикация MQTT", "action", 1},
      {"debug", "В журнал", "action", 1},
      {"time_window", "Временное окно", "condition", 2},
      {"device_condition", "Проверка устройства", "condition", 2},
      {"value_condition", "Проверка значения", "condition", 2},
      {"curtains", "Шторы", "action", 1},
      {"group_action", "Групповое действие", "action", 1},
      {"boot_guard", "Пауза после запуска", "condition", 2},
      {"mqtt_subscribe", "Подписка MQTT", "trigger", 1},
      {"http_request", "HTTP-запрос", "action", 2},
      {"toggle", "Переключить", "logic", 1},
      {"delay", "Задержка", "logic", 1},
      {"click", "Клики выключателя", "logic", 4},
      {"set_value", "Задать значение", "logic", 1},
      {"counter", "Счётчик", "logic", 2},
      {"master_switch", "Мастер-выключатель", "action", 1},
      {"tcp_listen", "Приём TCP", "trigger", 1},
      {"udp_listen", "Приём UDP", "trigger", 1},
      {"tcp_send", "Отправить TCP", "action", 2},
      {"udp_send", "Отправить UDP", "action", 2},
      {"socket_reply", "Ответить в сокет", "action", 1},
      {"sun_event", "Восход / закат", "trigger", 1},
      {"telegram", "Telegram", "action", 2},
      {"device_event", "Событие устройства", "trigger", 1},
      {"schedule", "Расписание", "trigger", 1},
      {"startup", "При запуске", "trigger", 1},
      {"manual", "Ручной пуск", "trigger", 1},
      {"var_set", "Задать переменную", "logic", 1},
      {"var_get", "Прочитать переменную", "logic", 1},
      {"var_condition", "Проверка переменной", "condition", 2},
      {"var_event", "Изменение переменной", "trigger", 1},
      {"flow_emit", "Послать событие", "action", 1},
      {"flow_on", "При событии", "trigger", 1},
  };
  const auto specs = filled().specs();
  std::size_t next = 0;  // the table row the next registered type may take at the earliest
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    // The search goes on from the row after the last match and never goes back. If delay came out
    // before toggle, it would take row 12, and toggle, whose row is 11, would no longer be found,
    // so the check below would name it.
    std::size_t row = next;
    while (row < std::size(expected) && s.type != expected[row].type) ++row;
    // Must stop the test, because expected[row] below would otherwise read past the end of the
    // table.
    ASSERT_LT(row, std::size(expected)) << s.type << " is not in the table, or comes out of its order";
    const auto& e = expected[row];
    // The order numbers run from 0 without gaps, in step with the position in specs().
    EXPECT_EQ(s.order, static_cast<int>(i)) << e.type;
    EXPECT_EQ(s.title, e.title) << e.type;
    EXPECT_EQ(s.category, e.category) << e.type;
    // A trigger starts a flow and so takes no input; each other category has exactly one.
    EXPECT_EQ(s.inputs, std::string_view(e.category) == "trigger" ? 0 : 1) << e.type;
    EXPECT_EQ(s.outputs.size(), e.outputs) << e.type;
    // The wording itself is compared only in the tests that list hints.
    EXPECT_FALSE(s.hint.empty()) << e.type;
    // Uses up the row, so a type that came twice would not find it again.
    next = row + 1;
  }
  // Every type of the table is there.
  EXPECT_EQ(specs.size(), std::size(expected));
  // The loop above lets a table row be passed over. The size check shows that a type is missing;
  // this one names it.
  for (const auto& e : expected) EXPECT_NE(filled().spec_of(e.type), nullptr) << e.type;
}

// Written from the block descriptions, member order included, so a changed title, option or
// attribute shows up here as the editor would see it.
TEST(Catalogue, ExactDescriptions) {
  const struct {
    const char* type;
    // The raw strings use the delimiter js because some titles hold a closing bracket followed by
    // a quote, as in "равно (при каждом сообщении)", which would end a plain raw string.
    const char* json;
  } cases[] = {
      {"device_action", R"js({"type":"device_action","title":"Действие","category":"action","icon":"🎯",
        "accent":"#38bdf8","hint":"Отправляет команду устройству — включает реле, задаёт яркость, открывает шторы",
        "inputs":1,"outputs":[{"title":"Выполнено"}],"fields":[
        {"key":"deviceId","title":"Устройство","type":"device","writable":true},
        {"key":"property","title":"Свойство","type":"property","default":"State","dependsOn":"deviceId"},
        {"key":"action","title":"Что сделать","type":"select","default":"set","options":[
          {"value":"set","title":"задать значение"},{"value":"payload","title":"передать пришедшее значение"},
          {"value":"toggle","title":"переключить"},{"value":"pulse","title":"импульс"}]},
        {"key":"value","title":"Значение","type":"value","default":"True","dependsOn":"deviceId","showIf":"action=set,pulse"},
        {"key":"pulse","title":"Длительность импульса","type":"duration","default":1000,"showIf":"action=pulse"},
        {"key":"retain","title":"Retain","type":"bool","default":false,
         "hint":"Сохранить команду в брокере, чтобы контроллер получил её при включении"}]})js"},
      {"device_condition", R"js({"type":"device_condition","title":"Проверка устройства","category":"condition",
        "icon":"❓","accent":"#60a5fa","hint":"Сверяет текущее состояние любого устройства — например, «температура ниже 22»",
        "inputs":1,"outputs":[{"title":"Да"},{"title":"Нет"}],"fields":[
        {"key":"deviceId","title":"Устройство","type":"device"},
        {"key":"property","title":"Свойство","type":"property","default":"State","dependsOn":"deviceId"},
        {"key":"op","title":"Условие","type":"select","default":"eq","options":[
          {"value":"eq","title":"равно"},{"value":"ne","title":"не равно"},{"value":"gt","title":"больше"},
          {"value":"gte","title":"больше или равно"},{"value":"lt","title":"меньше"},
          {"value":"lte","title":"меньше или равно"},{"value":"contains","title":"содержит"}]},
        {"key":"value","title":"Значение","type":"value","default":"True","dependsOn":"deviceId"}]})js"},
      {"click", R"js({"type":"click","title":"Клики выключателя","category":"logic","icon":"☞","accent":"#a78bfa",
        "hint":"Разбирает нажатия дискретного входа: одиночное, двойное, удержание","inputs":1,
        "outputs":[{"title":"Одиночное"},{"title":"Двойное"},{"title":"Удержание"},{"title":"","hint":"служебный"}],
        "fields":[{"key":"longPress","title":"Удержание от","type":"duration","default":800},
        {"key":"betweenClicks","title":"Пауза между кликами","type":"duration","default":350}]})js"},
      {"counter", R"js({"type":"counter","title":"Счётчик","category":"logic","icon":"#","accent":"#fb923c",
        "hint":"Считает срабатывания и выдаёт сигнал на каждый N-й","inputs":1,
        "outputs":[{"title":"Достигнут"},{"title":"Считаем"}],
        "fields":[{"key":"limit","title":"Каждые","type":"number","default":2,"unit":"срабатываний"}]})js"},
      {"schedule", R"js({"type":"schedule","title":"Расписание","category":"trigger","icon":"⏰","accent":"#fbbf24",
        "hint":"Запускает сценарий в заданное время, через равные промежутки или на границах периода: начало даёт True, конец — False",
        "inputs":0,"outputs":[{"title":"Пуск · период: True — начало, False — конец"}],"fields":[
        {"key":"mode","title":"Режим","type":"select","default":"daily","options":[
          {"value":"daily","title":"в заданное время"},{"value":"period","title":"период с … до …"},
          {"value":"interval","title":"через промежуток"}]},
        {"key":"at","title":"Время","type":"text","default":"07:00","placeholder":"ЧЧ:ММ","showIf":"mode=daily"},
        {"key":"from","title":"С","type":"text","default":"22:00","placeholder":"ЧЧ:ММ","showIf":"mode=period"},
        {"key":"to","title":"До","type":"text","default":"06:00","placeholder":"ЧЧ:ММ",
         "hint":"Период через полночь задаётся так же: с 22:00 до 06:00","showIf":"mode=period"},
        {"key":"emitOnStart","title":"Сообщать состояние при запуске","type":"bool","default":false,
         "hint":"Сразу после старта службы блок отдаст True или False по текущему времени","showIf":"mode=period"},
        {"key":"days","title":"Дни недели","type":"days","hint":"Пусто — каждый день","showIf":"mode=daily,period"},
        {"key":"interval","title":"Промежуток","type":"duration","default":60000,"showIf":"mode=interval"}]})js"},
      {"device_event", R"js({"type":"device_event","title":"Событие устройства","category":"trigger","icon":"⚡",
        "accent":"#4ade80","hint":"Запускает сценарий, когда контроллер сообщает о состоянии входа или выхода",
        "inputs":0,"outputs":[{"title":"Событие"}],"fields":[
        {"key":"deviceId","title":"Устройство","type":"device"},
        {"key":"property","title":"Свойство","type":"property","default":"State","dependsOn":"deviceId"},
        {"key":"mode","title":"Когда срабатывать","type":"select","default":"becomes","options":[
          {"value":"becomes","title":"стало равно"},{"value":"equals","title":"равно (при каждом сообщении)"},
          {"value":"change","title":"изменилось"},{"value":"above","title":"стало больше"},
          {"value":"below","title":"стало меньше"},{"value":"any","title":"любое сообщение"}]},
        {"key":"value","title":"Значение","type":"value","default":"True","dependsOn":"deviceId",
         "showIf":"mode=becomes,equals,above,below"},
        {"key":"edge","title":"Только при переходе","type":"bool","default":true,
         "hint":"Не срабатывать повторно, пока условие остаётся выполненным","showIf":"mode=becomes,above,below"},
        {"key":"allowRetained","title":"Реагировать на сохранённые значения","type":"bool","default":false,
         "hint":"Обычно выключено: иначе сценарий сработает на retain-сообщения сразу после подключения к брокеру"}]})js"},
  };
  for (const auto& c : cases) {
    const engine::BlockTypeInfo* spec = filled().spec_of(c.type);
    ASSERT_NE(spec, nullptr) << c.type;
    // Both sides are JSON values, so line breaks and indents in the table do not count, but value
    // types do: a default of 1000 differs from "1000", and false from "false". The text after the
    // check prints the whole entry as it is now.
    EXPECT_EQ(engine::to_json(*spec), Json::parse(c.json)) << c.type << "\n" << engine::to_json(*spec).dump();
  }
}

// The icons, accents and hints of the remaining types, one line each.
TEST(Catalogue, FacesOfTheOtherTypes) {
  const struct {
    const char* type;
    const char* icon;
    const char* accent;
    const char* hint;
    // Setting keys in the order the block declares them. Titles, types and defaults of these
    // settings are not compared here, apart from the two checks after the loop.
    std::vector<std::string> fields;
  } cases[] = {
      {"mqtt_publish", "📡", "#94a3b8",
       "Отправляет сообщение в произвольный топик — для устройств вне конфигурации контроллеров",
       {"topic", "source", "payload", "retain"}},
      {"debug", "🐞", "#4ade80", "Пишет значение в журнал — помогает понять, что происходит внутри сценария", {"text"}},
      {"time_window", "🕐", "#fbbf24",
       "Пропускает сигнал только в заданные часы. Диапазонов может быть сколько угодно — утро, обед, вечер",
       {"ranges", "days"}},
      {"value_condition", "≟", "#c084fc", "Сравнивает значение, пришедшее по связи от предыдущего блока",
       {"op", "value"}},
      {"toggle", "🔀", "#f472b6",
       "Выдаёт значение, обратное текущему состоянию устройства: один клик включает, следующий выключает",
       {"deviceId", "property"}},
      {"delay", "⏳", "#38bdf8", "Задержать, подавить дребезг или ограничить частоту срабатываний", {"mode", "duration"}},
      {"set_value", "✎", "#2dd4bf", "Подменяет значение, бегущее по связи: константой или состоянием другого устройства",
       {"source", "value", "deviceId", "property"}},
      {"startup", "▶", "#38bdf8",
       "Срабатывает один раз после запуска службы — например, чтобы привести свет в исходное состояние", {"delay"}},
      {"manual", "☝", "#a78bfa", "Кнопка в редакторе — удобно проверять сценарий, не бегая к выключателю", {"payload"}},
  };
  for (const auto& c : cases) {
    const engine::BlockTypeInfo* spec = filled().spec_of(c.type);
    ASSERT_NE(spec, nullptr) << c.type;
    EXPECT_EQ(spec->icon, c.icon) << c.type;
    EXPECT_EQ(spec->accent, c.accent) << c.type;
    EXPECT_EQ(spec->hint, c.hint) << c.type;
    // Compared as one list, so a missing, added or moved setting fails and both lists are printed.
    std::vector<std::string> keys;
    for (const auto& f : spec->fields) keys.push_back(f.key);
    EXPECT_EQ(keys, c.fields) << c.type;
  }
  // The first setting of toggle, as its row above lists deviceId first. The pointer needs no
  // check: the loop has already ended the test if toggle was not registered.
  const Json toggle_device = engine::to_json(filled().spec_of("toggle")->fields[0]);
  EXPECT_EQ(toggle_device, Json::parse(R"js({"key":"deviceId","title":"Смотреть состояние","type":"device",
    "hint":"Обычно то же устройство, которым управляет блок «Действие»","writable":true})js"));
  // Index 3 is the fourth key in the row of set_value. This setting refers to two of those before
  // it, through `dependsOn` and `showIf`, so a new key for either has to be carried over here.
  const Json set_value_property = engine::to_json(filled().spec_of("set_value")->fields[3]);
  EXPECT_EQ(set_value_property, Json::parse(R"js({"key":"property","title":"Свойство","type":"property",
    "default":"State","dependsOn":"deviceId","showIf":"source=device"})js"));
}

// Variable, flow, group, master switch and curtain types: faces and settings, one line each,
// plus the two settings whose defaults are lists or carry device kinds.
TEST(Catalogue, FacesOfTheSharedAndGroupTypes) {
  const struct {
    const char* type;
    const char* icon;
    const char* accent;
    const char* hint;
    std::vector<std::string> fields;
  } cases[] = {
      {"curtains", "▤", "#2dd4bf",
       "Открыть, закрыть, остановить или выставить положение. Одним блоком можно управлять сразу несколькими карнизами",
       {"devices", "action", "position", "step", "stateProperty", "positionProperty", "openValue", "closeValue",
        "stopValue", "retain"}},
      {"group_action", "⏼", "#ff5470",
       "Одна команда всем устройствам выбранных типов — мастер-выключатель. Новые устройства попадают под неё автоматически",
       {"slugs", "value", "property", "propPwm", "extra", "exclude", "step", "retain"}},
      {"boot_guard", "⏱", "#fbbf24",
       "Не пропускает сигналы первые секунды после старта службы — защита от накопленных брокером сообщений", {"guard"}},
      {"mqtt_subscribe", "📥", "#94a3b8", "Слушает произвольный топик, в том числе с шаблонами + и #",
       {"filter", "allowRetained"}},
      {"master_switch", "⎋", "#ff5470",
       "Список устройств, отмеченных галочками, и своё действие для каждого: реле выключить, ШИМ погасить, шторы закрыть",
       {"targets", "usePayload", "step", "retain"}},
      {"var_set", "𝑥", "#c084fc", "Общая переменная видна всем сценариям — так они обмениваются данными",
       {"name", "source", "value", "persist"}},
      {"var_get", "𝑦", "#c084fc", "Подставляет значение общей переменной в поток", {"name", "fallback"}},
      {"var_condition", "≡", "#c084fc", "Пропускает сигнал в зависимости от значения общей переменной",
       {"name", "op", "value"}},
      {"var_event", "∆", "#c084fc", "Запускает сценарий, когда общую переменную изменил другой сценарий",
       {"name", "onlyChanged"}},
      {"flow_emit", "📣", "#f472b6", "Запускает другие сценарии, подписанные на это имя события",
       {"name", "source", "value"}},
      {"flow_on", "🔔", "#f472b6", "Срабатывает, когда другой сценарий послал событие с таким именем", {"name"}},
  };
  for (const auto& c : cases) {
    const engine::BlockTypeInfo* spec = filled().spec_of(c.type);
    // An unregistered type ends the test here, so the single-setting checks after the loop can use
    // spec_of without asking.
    ASSERT_NE(spec, nullptr) << c.type;
    EXPECT_EQ(spec->icon, c.icon) << c.type;
    EXPECT_EQ(spec->accent, c.accent) << c.type;
    EXPECT_EQ(spec->hint, c.hint) << c.type;
    std::vector<std::string> keys;
    for (const auto& f : spec->fields) keys.push_back(f.key);
    EXPECT_EQ(keys, c.fields) << c.type;
  }
  // The default is a list of device kinds and is sent as a JSON array. With no `slugs` given, the
  // group test of default kinds commands the switch, relay, pwm and dimmer of its home and leaves
  // out the sensor and the curtains.
  EXPECT_EQ(engine::to_json(filled().spec_of("group_action")->fields[0]),
            Json::parse(R"js({"key":"slugs","title":"Типы устройств","type":"deviceTypes",
              "default":["switch","relay","pwm","dimmer"]})js"));
  // The kinds are an array even when there is only one.
  EXPECT_EQ(engine::to_json(filled().spec_of("curtains")->fields[0]),
            Json::parse(R"js({"key":"devices","title":"Шторы","type":"deviceList","slugs":["curtains"]})js"));
  // An empty default is still written out. A setting with no default at all, such as deviceId, has
  // no such member, so the two must stay distinct.
  EXPECT_EQ(engine::to_json(filled().spec_of("var_get")->fields[1]),
            Json::parse(R"js({"key":"fallback","title":"Если не задана","type":"text","default":""})js"));
}

// The help of each block names the settings and outputs the editor shows for that block, so a
// renamed field or port shows up here.
TEST(BlockHelp, OneRecordPerTypeMatchingItsCatalogueEntry) {
  // The static runs this once per process. clear() comes first, so that only what
  // register_all_blocks adds is compared, whatever was registered before.
  static const bool registered = [] {
    engine::block_types().clear();
    register_all_blocks(engine::block_types());
    return true;
  }();
  (void)registered;
  // A copy, because the sort changes it. Sorting fixes the order in which failures are reported.
  auto types = engine::help_types();
  std::sort(types.begin(), types.end());
  // One for each row of the catalogue table above, so a new block raises this number too.
  EXPECT_EQ(types.size(), 34u);
  for (const auto& type : types) {
    const auto help = engine::help_for(type);
    ASSERT_TRUE(help) << type;
    EXPECT_EQ(help->type, type);
    EXPECT_FALSE(help->summary.empty()) << type;
    EXPECT_FALSE(help->how_it_works.empty()) << type;
    // Fatal, because examples[0] is read next.
    ASSERT_FALSE(help->examples.empty()) << type;
    EXPECT_FALSE(help->examples[0].chain.empty()) << type;
    // This pass goes from help to registry; the loop at the end goes from registry to help.
    // Together they leave no record without a block and no block without a record.
    const engine::BlockTypeInfo* spec = engine::block_types().spec_of(type);
    ASSERT_NE(spec, nullptr) << type << " has help but is not registered";
    EXPECT_EQ(help->title, spec->title);
    EXPECT_EQ(help->icon, spec->icon);
    EXPECT_EQ(help->accent, spec->accent);
    EXPECT_EQ(help->category, spec->category);
    std::vector<std::string> want;
    std::vector<std::string> got;
    // The help calls a setting by its title, not its key, and keeps the same order, so `name` is
    // held against `title`.
    for (const auto& f : spec->fields) want.push_back(f.title);
    for (const auto& f : help->fields) got.push_back(f.name);
    EXPECT_EQ(got, want) << type << ": fields";
    // Emptied for the second comparison, or the setting names would stand before the outputs.
    want.clear();
    got.clear();
    for (const auto& p : spec->outputs) {
      // An untitled port has no entry in the help: click has four ports, but its help lists only
      // Одиночное, Двойное and Удержание.
      if (!p.title.empty()) want.push_back(p.title);
    }
    for (const auto& o : help->outputs) got.push_back(o.name);
    EXPECT_EQ(got, want) << type << ": outputs";
  }
  for (const auto& spec : engine::block_types().specs()) EXPECT_TRUE(engine::help_for(spec.type)) << spec.type;
}

// Limits are told as they act: an over-long HTTP answer is not cut but goes to the error output,
// and a delimiter is one character.
TEST(BlockHelp, LimitsReadAsTheyAct) {
  const auto http = engine::help_for("http_request");
  ASSERT_TRUE(http);
  std::string how;
  // The lines are joined with a break between them, so a phrase is found only within one line, and
  // the whole text can be printed on failure.
  for (const auto& line : http->how_it_works) how += line + "\n";
  EXPECT_EQ(how.find("читается не больше"), std::string::npos) << how;
  EXPECT_NE(how.find("Ответ длиннее 1 МБ не читается: вместо него на «Ошибка»"), std::string::npos) << how;
  EXPECT_NE(how.find("{var:status}"), std::string::npos) << how;

  for (const char* type : {"tcp_listen", "tcp_send"}) {
    const auto help = engine::help_for(type);
    ASSERT_TRUE(help);
    // Looked up by the name shown in the editor, the same text the first help test matches with
    // the setting's title.
    const auto field = std::find_if(help->fields.begin(), help->fields.end(),
                                    [](const engine::HelpItem& f) { return f.name == "Разделитель"; });
    // Must stop the test: the end iterator may not be read through.
    ASSERT_NE(field, help->fields.end()) << type;
    EXPECT_NE(field->text.find("из нескольких используется только первый"), std::string::npos) << type;
    // Taken from this file's own registry, so the entry is there even if no other test has filled
    // the global one.
    const engine::BlockTypeInfo* spec = filled().spec_of(type);
    ASSERT_NE(spec, nullptr);
    // The delimiter has to stay the last setting, as both checks read it through back().
    EXPECT_EQ(spec->fields.back().key, "delimiter");
    EXPECT_EQ(spec->fields.back().hint, "Один символ; из нескольких используется только первый") << type;
  }
}

// An example must work as written: a step in a block that takes its text literally shows no
// placeholder, which that block would print or send as it stands.
TEST(BlockHelp, ExamplesPutPlaceholdersOnlyWhereTheyAreExpanded) {
  // Matches a lower-case word in braces, or var: and a name, such as {payload} or {var:status}.
  // Empty braces and a word with a capital do not match.
  const std::regex placeholder(R"(\{(var:[^}]+|[a-z]+)\})");
  for (const auto& type : engine::help_types()) {
    const auto help = engine::help_for(type);
    for (const auto& example : help->examples) {
      for (const auto& step : example.chain) {
        // A step begins with the title of its block and a colon. These are the titles of debug,
        // mqtt_publish and set_value, so a new title there has to be entered here too, or its
        // steps would be passed over in silence.
        for (const char* literal : {"В журнал:", "Публикация MQTT:", "Задать значение:"}) {
          if (!step.starts_with(literal)) continue;
          // Not fatal, so one run reports every offending step.
          EXPECT_FALSE(std::regex_search(step, placeholder)) << type << ": " << example.title << ": " << step;
        }
      }
    }
  }
}

TEST(BlockHelp, RecordAsTheEditorReceivesIt) {
  const auto delay = engine::help_for("delay");
  ASSERT_TRUE(delay);
  const Json j = engine::to_json(*delay);
  EXPECT_EQ(j["type"], "delay");
  EXPECT_EQ(j["summary"], "Управляет временем: задерживает сигнал, гасит дребезг или ограничивает частоту.");
  std::vector<std::string> keys;
  // Gathers the member names in the order they are stored, which is the order the record was
  // written in and not the alphabet, so the next check pins the sequence as well.
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "title", "icon", "accent", "category", "summary", "howItWorks",
                                            "fields", "outputs", "examples", "notes"}));

  // Lists a record does not have are left out, as is an example's missing explanation.
  const Json set_value = engine::to_json(*engine::help_for("set_value"));
  // The member is absent, not an empty list: a reader has to ask for `notes` before using it.
  EXPECT_FALSE(set_value.contains("notes"));
  EXPECT_FALSE(set_value["examples"][0].contains("text"));
  // The chain stays when the explanation is missing.
  EXPECT_TRUE(set_value["examples"][0].contains("chain"));

  // An unknown type gives an empty result, not a record with blanks.
  EXPECT_FALSE(engine::help_for("no_such_block"));
  const auto unregistered = engine::help_for("sun_event");
  ASSERT_TRUE(unregistered);
  EXPECT_TRUE(unregistered->summary.starts_with("Срабатывает дважды в сутки")) << "help of a type not built in";
}

}  // namespace
}  // namespace dororiruvi::blocks
