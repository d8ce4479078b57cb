/*
 * Tests how filter texts are parsed and matched, how field values are typed and printed, and how
 * events and spans reach a subscriber. Tests of delivery share the process-wide capture
 * subscriber, whose filter allows quorvel at trace, quorvel::quiet at warn and other at info; the
 * expected results depend on those levels. Several of them call take() first to discard events
 * left by earlier tests, then emit, then take again. The last part covers the plain-text forms of
 * events and spans.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "observability/capture.hpp"
#include "observability/log.hpp"

namespace ob = quorvel::observability;
using ob::Level;

namespace {

// One question to a filter: would an event with this target and level pass?
struct FilterCase {
  std::string filter;
  std::string target;
  Level level;
  bool enabled;
};

// A directive covers its target and the paths below it, and the more specific one decides. With
// quorvel=info and quorvel::tds=trace, a trace event from quorvel::tds::codec passes, while a
// debug event from quorvel::other falls back to info and is refused. A bare level applies to
// targets no directive covers; without one they are off. Level names ignore case, and blanks and a
// trailing comma are tolerated.
TEST(Filter, Matching) {
  const std::vector<FilterCase> cases = {
      {"quorvel=info,arrow_varnix=info", "quorvel", Level::Info, true},
      {"quorvel=info,arrow_varnix=info", "quorvel", Level::Debug, false},
      {"quorvel=info,arrow_varnix=info", "quorvel::tds_client", Level::Warn, true},
      {"quorvel=info,arrow_varnix=info", "arrow_varnix::write", Level::Info, true},
      {"quorvel=info,arrow_varnix=info", "varnix_raw_bulk::protocol", Level::Error, false},
      {"quorvel=info,quorvel::tds=trace", "quorvel::tds::codec", Level::Trace, true},
      {"quorvel=info,quorvel::tds=trace", "quorvel::other", Level::Debug, false},
      {"quorvel=trace,quorvel::tds=off", "quorvel::tds", Level::Error, false},
      {"warn", "anything", Level::Warn, true},
      {"warn", "anything", Level::Info, false},
      {"warn,quorvel=debug", "quorvel", Level::Debug, true},
      {"warn,quorvel=debug", "elsewhere", Level::Debug, false},
      {"QUORVEL=INFO", "QUORVEL", Level::Info, true},
      {"quorvel=Debug", "quorvel", Level::Debug, true},
      {"quorvel=error,quorvel=trace", "quorvel", Level::Trace, true},  // the later directive wins
      {" quorvel = info , ", "quorvel", Level::Info, true},
      {"", "quorvel", Level::Error, false},
      {"off", "quorvel", Level::Error, false},
  };
  for (const auto& c : cases) {
    auto f = ob::Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter << ": " << f.error();
    EXPECT_EQ(f->enabled(c.target, c.level), c.enabled) << c.filter << " / " << c.target;
  }
}

// One bad directive refuses the whole text, as "quorvel=info,x=" shows. A lone word must be a
// level, so a bare target name is an error. The string literals with the s suffix keep the
// embedded zero bytes, which would otherwise end the text early.
TEST(Filter, ParseErrors) {
  using namespace std::string_literals;
  // Control characters (U+0000 among them, which C strings would cut) never name a target.
  for (const std::string& bad : {"quorvel=loud"s, "=info"s, "quorvel"s, "quorvel=info,x="s, "a[b]=info"s,
                                "quorvel\0=debug"s, "quorvel=info\0"s, "a\x1f=info"s}) {
    auto f = ob::Filter::parse(bad);
    EXPECT_FALSE(f.has_value()) << bad;
    // error() may only be read when parsing failed, and the expectation above does not stop the
    // test.
    if (!f) {
      EXPECT_FALSE(f.error().empty());
    }
  }
  auto f = ob::Filter::parse("quorvel=bogus");
  ASSERT_FALSE(f.has_value());
  // The message has to quote the unknown level, so that a user can find the typo.
  EXPECT_NE(f.error().find("bogus"), std::string::npos);
}

TEST(Filter, DefaultAndMostVerbose) {
  auto f = ob::Filter::parse(ob::kDefaultFilter);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->directives().size(), 2u);
  EXPECT_EQ(f->directives()[0], (ob::Directive{"quorvel", Level::Info}));
  EXPECT_EQ(f->most_verbose(), Level::Info);
  // With everything off there is no most verbose level at all, which is different from the least
  // verbose one.
  EXPECT_EQ(ob::Filter::parse("a=off")->most_verbose(), std::nullopt);
  EXPECT_EQ(ob::Filter::parse("a=warn,b=debug")->most_verbose(), Level::Debug);
}

// Whole doubles print without a fraction and 1e21 is written out without an exponent. The largest
// 64-bit unsigned value has to survive exactly, which it would not do by way of a double or a
// signed integer.
TEST(FieldValue, TextForms) {
  EXPECT_EQ(ob::FieldValue(1.5).to_text(), "1.5");
  EXPECT_EQ(ob::FieldValue(3.0).to_text(), "3");
  EXPECT_EQ(ob::FieldValue(0.1).to_text(), "0.1");
  EXPECT_EQ(ob::FieldValue(std::numeric_limits<double>::quiet_NaN()).to_text(), "NaN");
  EXPECT_EQ(ob::FieldValue(-std::numeric_limits<double>::infinity()).to_text(), "-inf");
  EXPECT_EQ(ob::FieldValue(1e21).to_text(), "1000000000000000000000");
  EXPECT_EQ(ob::FieldValue(std::uint64_t{18446744073709551615u}).to_text(), "18446744073709551615");
  EXPECT_EQ(ob::FieldValue(-7).to_text(), "-7");
  EXPECT_EQ(ob::FieldValue(true).to_text(), "true");
  EXPECT_EQ(ob::FieldValue("x").to_text(), "x");
  // Typed: signed stays signed, unsigned stays unsigned.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(ob::FieldValue(5).get()));
  // A plain unsigned int is widened to 64 bits and keeps its unsigned type.
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(ob::FieldValue(5u).get()));
  EXPECT_TRUE(std::holds_alternative<bool>(ob::FieldValue(false).get()));
}

// A second install returns false and leaves the first subscriber in place, so the event below
// reaches the capture and not the other one.
TEST(Subscriber, InstalledOnceAndSecondInstallRefused) {
  auto& cap = ob::testing::capture();
  EXPECT_TRUE(ob::global_subscriber_installed());
  auto other = std::make_shared<ob::testing::CaptureSubscriber>();
  EXPECT_FALSE(ob::install_global_subscriber(other, *ob::Filter::parse("trace")));
  // constinit makes the build fail if a callsite would need initialisation at run time.
  static constinit ob::Callsite site{"quorvel::test", Level::Info, "install.check"};
  ASSERT_TRUE(site.enabled());
  const ob::Field f[] = {{"k", "v"}};
  site.emit(f);
  EXPECT_EQ(cap.take().size(), 1u);
  EXPECT_TRUE(other->take().empty());
}

// The longer quorvel::quiet directive beats quorvel=trace, so info is refused and warn passes. The
// target "foreign" matches no directive, and the filter has no bare level, so even an error is
// dropped.
TEST(Subscriber, FilteringAndFields) {
  auto& cap = ob::testing::capture();
  cap.take();
  static constinit ob::Callsite loud{"quorvel::quiet::x", Level::Info, "quiet.info"};
  static constinit ob::Callsite warn{"quorvel::quiet::x", Level::Warn, "quiet.warn"};
  static constinit ob::Callsite foreign{"foreign", Level::Error, "foreign.error"};
  EXPECT_FALSE(loud.enabled());
  EXPECT_TRUE(warn.enabled());
  EXPECT_FALSE(foreign.enabled());
  EXPECT_TRUE(ob::enabled("other::x", Level::Info));
  EXPECT_FALSE(ob::enabled("other::x", Level::Debug));

  // One field of each kind; the checks below expect the order and the types' text forms to be
  // kept.
  const ob::Field fields[] = {{"s", "text"}, {"i", std::int64_t{-3}}, {"u", std::uint64_t{7}}, {"f", 2.5}, {"b", true}};
  warn.emit(fields);
  ob::emit("other", Level::Info, "dyn", fields);
  // Emitting without a callsite applies the filter too, so this event never arrives and two
  // remain.
  ob::emit("other", Level::Debug, "dropped", fields);
  auto events = cap.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "quorvel::quiet::x");
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].name, "quiet.warn");
  EXPECT_EQ(events[0].field_names(), (std::vector<std::string>{"s", "i", "u", "f", "b"}));
  EXPECT_EQ(events[0].field_texts, (std::vector<std::string>{"text", "-3", "7", "2.5", "true"}));
  EXPECT_EQ(events[1].name, "dyn");
}

// Secrets are removed before a subscriber sees the event. In a connection string only the
// password's value is replaced, so the server and the separators stay readable.
TEST(Subscriber, FieldTextsAreScrubbedOfCredentials) {
  auto& cap = ob::testing::capture();
  cap.take();
  const ob::Field fields[] = {{"detail", "Server=h;Password=hunter2;"}, {"n", 1u}};
  ob::emit("quorvel", Level::Info, "scrub", fields);
  auto events = cap.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text("detail"), "Server=h;Password=<redacted>;");

  static constinit ob::Callsite span_site{"quorvel", Level::Info, "scrub.span"};
  const ob::Field sf[] = {{"uri", "https://user:pw@host/t"}};
  // Span fields are cleaned when the span is opened: the result is read from the span itself, with
  // no event in between. Here the user part of the address is cut out rather than replaced.
  const auto span = ob::Span::open(span_site, sf);
  ASSERT_EQ(span.fields().size(), 1u);
  EXPECT_EQ(std::get<std::string>(span.fields()[0].value), "https://host/t");
}

// An event belongs to the span passed to it and to no other; opening a span does not make it
// current for the thread.
TEST(Span, NestedScopeIsExplicit) {
  auto& cap = ob::testing::capture();
  cap.take();
  static constinit ob::Callsite outer{"quorvel", Level::Info, "quorvel.workflow"};
  static constinit ob::Callsite inner{"quorvel", Level::Info, "quorvel.output"};
  static constinit ob::Callsite hidden{"quorvel::quiet", Level::Info, "hidden.span"};
  static constinit ob::Callsite ev{"quorvel", Level::Info, "inside"};
  const ob::Field wf[] = {{"run_mode", "execute"}, {"output_count", std::uint64_t{2}}};
  const ob::Span workflow = ob::Span::open(outer, wf);
  const ob::Span output = ob::Span::open(inner, {}, workflow);
  // The capture filter refuses info for quorvel::quiet. The event emitted in this span therefore
  // lists its two enabled ancestors and not "hidden.span".
  const ob::Span still_output = ob::Span::open(hidden, {}, output);  // disabled: transparent
  ASSERT_TRUE(workflow);
  EXPECT_EQ(workflow.fields().size(), 2u);
  EXPECT_EQ(output.parent().name(), "quorvel.workflow");

  ev.emit({}, still_output);
  // No span is passed, so the scope is empty although three span objects are alive here.
  ev.emit({});
  // The span travels to another thread with the work, as a task resumed elsewhere would carry it.
  std::thread([&] { ev.emit({}, output); }).join();
  auto events = cap.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"quorvel.workflow", "quorvel.output"}));
  EXPECT_TRUE(events[1].spans.empty());
  EXPECT_EQ(events[2].spans, events[0].spans);
}

// Eight threads with 500 events each must leave exactly 4000 records, none lost or mixed up.
TEST(Subscriber, ManyThreadsEmitConcurrently) {
  auto& cap = ob::testing::capture();
  cap.take();
  static constinit ob::Callsite site{"quorvel::conc", Level::Debug, "conc"};
  static constinit ob::Callsite span_site{"quorvel::conc", Level::Info, "conc.span"};
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.fetch_add(1);
      // Each thread spins until all have started, so that the emitting loops really overlap.
      while (go.load() < kThreads) {
      }
      const ob::Field sf[] = {{"thread", t}};
      const auto span = ob::Span::open(span_site, sf);
      for (int i = 0; i < kEach; ++i) {
        if (site.enabled()) {
          const ob::Field f[] = {{"thread", t}, {"i", i}};
          site.emit(f, span);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto events = cap.take();
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& e : events) {
    ASSERT_EQ(e.spans.size(), 1u);
    // The thread number comes back from the field's text, so an event holding another thread's
    // fields would upset the counts.
    per_thread[std::stoi(e.text("thread"))]++;
  }
  // The total alone could hide a loss in one thread made up by a surplus in another.
  for (const int n : per_thread) EXPECT_EQ(n, kEach);
}

}  // namespace

namespace {

// The first text wins when it is present. If it is blank the default applies, and the second text
// is not consulted; a blank second text also gives the default.
TEST(Filter, SelectFilterText) {
  using O = std::optional<std::string_view>;
  EXPECT_EQ(ob::select_filter_text(O{}, O{}), ob::kDefaultFilter);
  EXPECT_EQ(ob::select_filter_text(O{}, O{"quorvel=debug"}), "quorvel=debug");
  EXPECT_EQ(ob::select_filter_text(O{"  "}, O{"quorvel=debug"}), ob::kDefaultFilter);  // blank argument: default
  EXPECT_EQ(ob::select_filter_text(O{" quorvel=trace "}, O{"x=info"}), " quorvel=trace ");  // used untrimmed
  EXPECT_EQ(ob::select_filter_text(O{}, O{"\t"}), ob::kDefaultFilter);
  // Blank means Unicode White_Space only: U+3000 and U+0085 are, U+001C is not.
  EXPECT_EQ(ob::select_filter_text(O{"\u3000\u0085"}, O{"x=info"}), ob::kDefaultFilter);
  // U+001C is not blank, so it is returned as it is and left to the parser to judge.
  EXPECT_EQ(ob::select_filter_text(O{"\x1c"}, O{"x=info"}), "\x1c");
}

// Keeps only the latest event's location and message. The test calls on_event directly, because a
// second subscriber cannot be installed. An event without a "message" field gives an empty text.
struct LastEvent final : ob::Subscriber {
  std::string location;
  std::string message;
  void on_event(const ob::Event& e) override {
    location = e.location_name();
    const auto* m = e.field("message");
    message = m ? m->to_text() : "";
  }
};

TEST(Subscriber, EventKnowsWhereItWasEmitted) {
  auto& cap = ob::testing::capture();
  cap.take();
  static constinit ob::Callsite site{"quorvel", Level::Info, "here"};
  EXPECT_EQ(site.file(), std::string_view(__FILE__));
  // The callsite must stay exactly two lines above this one; a line inserted between them breaks
  // the check.
  EXPECT_EQ(site.line(), static_cast<std::uint_least32_t>(__LINE__ - 2));
  // The capture subscriber records names only; check the location form through the site.
  const ob::Field f[] = {{"message", "hello"}};
  LastEvent last;
  ob::Span none;
  // Built by hand from the site's own file and line, which stand in for what an emit would
  // deliver.
  ob::Event ev{"quorvel", Level::Info, "here", f, none, site.file(), site.line()};
  last.on_event(ev);
  EXPECT_EQ(last.location, "event " + std::string(__FILE__) + ":" + std::to_string(site.line()));
  EXPECT_EQ(last.message, "hello");
}

}  // namespace

#include "observability/event_text.hpp"

namespace {

// The message of an event is its "message" field, otherwise its "telemetry_event" field, otherwise
// the location as "event file:line".
TEST(EventText, BridgeForms) {
  static constinit ob::Callsite outer{"quorvel", Level::Info, "quorvel.workflow"};
  static constinit ob::Callsite inner{"quorvel", Level::Info, "quorvel.output"};
  // The filter must be in place before the spans open: a span it refuses would leave its name out
  // of the scope text.
  ob::testing::capture();
  const auto wf = ob::Span::open(outer, {});
  const auto out = ob::Span::open(inner, {}, wf);
  // Names are joined from the outermost span inwards.
  EXPECT_EQ(ob::span_scope_text(out), "quorvel.workflow,quorvel.output");
  EXPECT_EQ(ob::span_scope_text(ob::Span{}), "");

  // The name "b" appears twice to show that the later value wins: 2.5 is replaced by 3 in the map.
  const ob::Field with_message[] = {{"telemetry_event", "x.y"}, {"message", "hello"}, {"b", 2.5}, {"a", true},
                                    {"b", std::uint64_t{3}}};
  const ob::Event e1{"quorvel", Level::Warn, "n", with_message, out, "f.cpp", 7};
  EXPECT_EQ(ob::event_message(e1), "hello");
  const auto texts = ob::field_texts(e1);
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"a", "true"}, {"b", "3"}, {"message", "hello"},
                                                       {"telemetry_event", "x.y"}}));
  const ob::Field only_event[] = {{"telemetry_event", "x.y"}};
  EXPECT_EQ(ob::event_message(ob::Event{"quorvel", Level::Info, "n", only_event, out, "f.cpp", 7}), "x.y");
  EXPECT_EQ(ob::event_message(ob::Event{"quorvel", Level::Info, "n", {}, out, "src/f.cpp", 7}), "event src/f.cpp:7");

  // Python's logging has no level below DEBUG, so trace and debug share the number 10.
  EXPECT_EQ(ob::python_level_number(Level::Trace), 10);
  EXPECT_EQ(ob::python_level_number(Level::Debug), 10);
  EXPECT_EQ(ob::python_level_number(Level::Info), 20);
  EXPECT_EQ(ob::python_level_number(Level::Warn), 30);
  EXPECT_EQ(ob::python_level_number(Level::Error), 40);
}

}  // namespace
