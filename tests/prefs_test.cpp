// Computing preferences: defaults after a parse, the range rules, venues,
// weekday windows and the time tests, the mask, and the writers.

#include "prefs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <unistd.h>

#include "error_numbers.h"
#include "record_test_util.h"
#include "util.h"

namespace {

// Runs the preferences parser over a complete document. The preferences, the venue flag and the
// mask come back through the references and the error code as the result.
int parse_prefs(const std::string& text, GLOBAL_PREFS& p, const char* venue, bool& found,
                GLOBAL_PREFS_MASK& mask) {
    return parse_record(text, [&](XML_PARSER& xp) { return p.parse(xp, venue, found, mask); });
}

std::string prefs_with(const std::string& body) {
    return "<global_preferences>\n" + body + "\n</global_preferences>\n";
}

TEST(GlobalPrefs, OneLimitAndDefaultsForTheRest) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // Starts as true, so the check below shows that parsing clears it when no venue matches.
    bool found = true;
    ASSERT_EQ(0,
              parse_prefs(prefs_with("<cpu_usage_limit>50</cpu_usage_limit>"), p, "", found, mask));
    EXPECT_FALSE(found);
    EXPECT_DOUBLE_EQ(50, p.cpu_usage_limit);
    EXPECT_TRUE(mask.cpu_usage_limit);
    EXPECT_TRUE(mask.are_prefs_set());
    EXPECT_TRUE(mask.are_simple_prefs_set());
    EXPECT_FALSE(p.run_if_user_active);  // booleans not given end up false
    EXPECT_FALSE(p.confirm_before_connecting);
    // The exception among the booleans: when the element is absent this one ends up true.
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    // A fresh object supplies the expected value here, so the test does not repeat that default as
    // a number.
    GLOBAL_PREFS d;
    EXPECT_DOUBLE_EQ(d.battery_charge_min_pct, p.battery_charge_min_pct);
    EXPECT_DOUBLE_EQ(60, p.cpu_scheduling_period_minutes);
    EXPECT_DOUBLE_EQ(0.1, p.disk_min_free_gb);
    EXPECT_DOUBLE_EQ(0.5, p.ram_max_used_busy_frac);
    EXPECT_DOUBLE_EQ(0.9, p.ram_max_used_idle_frac);
    EXPECT_DOUBLE_EQ(0.75, p.vm_max_used_frac);
    EXPECT_DOUBLE_EQ(25, p.suspend_cpu_usage);
    EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_down);
    // The mask records what the input supplied, not what the parser filled in: the value is set to
    // false above, yet its flag stays clear.
    EXPECT_FALSE(mask.run_if_user_active);
}

// One row: the elements to parse inside the root, and a check that sees both the resulting values
// and the mask.
struct PrefCase {
    const char* element;
    std::function<void(const GLOBAL_PREFS&, const GLOBAL_PREFS_MASK&)> check;
};

TEST(GlobalPrefs, RangeRules) {
    // Bad values are not all treated alike. Some are ignored and leave the mask clear, some are
    // forced into range and count as given, and some become a fixed value. Each row therefore
    // looks at the value and, where it matters, at the flag.
    const PrefCase cases[] = {
        {"<cpu_usage_limit>0</cpu_usage_limit>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // Zero is not accepted as a limit: the value remains 100 and the preference counts as
             // not given. The next row shows the same for a value above 100.
             EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
             EXPECT_FALSE(m.cpu_usage_limit);
         }},
        {"<cpu_usage_limit>150</cpu_usage_limit>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
             EXPECT_FALSE(m.cpu_usage_limit);
         }},
        {"<max_ncpus_pct>250</max_ncpus_pct>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // Cut from 250 to 100 but still marked as given, unlike the CPU usage limit above.
             EXPECT_DOUBLE_EQ(100, p.max_ncpus_pct);
             EXPECT_TRUE(m.max_ncpus_pct);
         }},
        {"<max_ncpus_pct>-5</max_ncpus_pct>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK&) {
             EXPECT_DOUBLE_EQ(0, p.max_ncpus_pct);
         }},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK&) {
             // A period of zero falls back to 60, the same value as when the element is absent.
             EXPECT_DOUBLE_EQ(60, p.cpu_scheduling_period_minutes);
         }},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // Zero percent is turned into the whole memory, not into nothing and not into the
             // default of 0.5.
             EXPECT_DOUBLE_EQ(1.0, p.ram_max_used_busy_frac);
             EXPECT_TRUE(m.ram_max_used_busy_frac);
         }},
        {"<ram_max_used_idle_pct>45</ram_max_used_idle_pct>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK&) {
             // The elements carry percentages and the fields hold fractions, so 45 is stored as
             // 0.45.
             EXPECT_DOUBLE_EQ(0.45, p.ram_max_used_idle_frac);
         }},
        {"<vm_max_used_pct>0</vm_max_used_pct>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // Here zero is kept as zero, in contrast to the RAM percentage above.
             EXPECT_DOUBLE_EQ(0, p.vm_max_used_frac);
             EXPECT_TRUE(m.vm_max_used_frac);
         }},
        {"<max_bytes_sec_up>-1</max_bytes_sec_up><max_bytes_sec_down>2048</max_bytes_sec_down>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // A negative rate becomes 0 and still counts as given.
             EXPECT_DOUBLE_EQ(0, p.max_bytes_sec_up);
             EXPECT_DOUBLE_EQ(2048, p.max_bytes_sec_down);
             EXPECT_TRUE(m.max_bytes_sec_up && m.max_bytes_sec_down);
         }},
        {"<work_buf_min_days>-1</work_buf_min_days><disk_interval>-3</disk_interval>"
         "<max_cpus>-2</max_cpus>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK&) {
             EXPECT_DOUBLE_EQ(0, p.work_buf_min_days);
             EXPECT_DOUBLE_EQ(0, p.disk_interval);
             EXPECT_EQ(0, p.max_cpus);
         }},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb><daily_xfer_period_days>-1"
         "</daily_xfer_period_days>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // Negative transfer limits are dropped altogether: the value stays at 0 and neither
             // flag is set.
             EXPECT_DOUBLE_EQ(0, p.daily_xfer_limit_mb);
             EXPECT_FALSE(m.daily_xfer_limit_mb || m.daily_xfer_period_days);
         }},
        {"<run_on_batteries/><network_wifi_only>0</network_wifi_only><host_specific>1"
         "</host_specific><run_gpu_if_user_active>1</run_gpu_if_user_active>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // The self-closed form counts as true.
             EXPECT_TRUE(p.run_on_batteries);
             EXPECT_FALSE(p.network_wifi_only);
             // The element was read, as the value shows, but its flag in the mask stays clear.
             EXPECT_FALSE(m.network_wifi_only);
             EXPECT_TRUE(p.host_specific);
             EXPECT_TRUE(p.run_gpu_if_user_active);
         }},
        {"<start_hour>8</start_hour><end_hour>18</end_hour><net_start_hour>1</net_start_hour>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             // Plain hours go to the computing window and those with the net prefix to the network
             // window. Each of the four hours has a flag of its own, so a start can be given
             // without an end.
             EXPECT_DOUBLE_EQ(8, p.cpu_times.start_hour);
             EXPECT_DOUBLE_EQ(18, p.cpu_times.end_hour);
             EXPECT_DOUBLE_EQ(1, p.net_times.start_hour);
             EXPECT_TRUE(m.start_hour && m.end_hour && m.net_start_hour);
             EXPECT_FALSE(m.net_end_hour);
         }},
        {"<unknown><cpu_usage_limit>10</cpu_usage_limit></unknown><idle_time_to_run>9"
         "</idle_time_to_run>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK&) {
             // The limit of 10 lies inside an unknown element and is skipped with it, so it must
             // not reach the preferences; the element behind it is read as usual.
             EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
             EXPECT_DOUBLE_EQ(9, p.idle_time_to_run);
         }},
        {"<run_on_batteries></run_on_batteries><cpu_usage_limit>40</cpu_usage_limit>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK&) {
             // An empty pair of tags is not a valid boolean, so the value ends up false.
             EXPECT_FALSE(p.run_on_batteries);
             EXPECT_DOUBLE_EQ(40, p.cpu_usage_limit);  // not swallowed by the empty element
         }},
        {"<source_project>http://p/</source_project><source_scheduler>http://s/cgi"
         "</source_scheduler><mod_time>1700000000</mod_time>",
         [](const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK& m) {
             EXPECT_STREQ("http://p/", p.source_project);
             EXPECT_STREQ("http://s/cgi", p.source_scheduler);
             EXPECT_DOUBLE_EQ(1700000000, p.mod_time);
             // The source and the modification time describe where the preferences come from, so
             // they do not count as preferences that were set.
             EXPECT_FALSE(m.are_prefs_set());
         }},
    };
    for (const PrefCase& c : cases) {
        SCOPED_TRACE(c.element);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found;
        ASSERT_EQ(0, parse_prefs(prefs_with(c.element), p, "", found, mask));
        c.check(p, mask);
    }
}

TEST(GlobalPrefs, ModTimeInTheFutureBecomesNow) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    double before = dtime();
    // One day ahead of the clock, with the fraction cut off.
    std::string t = std::to_string((long long)(before + 86400));
    ASSERT_EQ(0, parse_prefs(prefs_with("<mod_time>" + t + "</mod_time>"), p, "", found, mask));
    // The replacement is taken from the clock during the parse, so it lies between the reading
    // before the call and the one made here.
    EXPECT_GE(p.mod_time, before);
    EXPECT_LE(p.mod_time, dtime());
}

TEST(GlobalPrefs, Venues) {
    // The top level has elements both before and after the venues. This shows what happens to
    // values already read when a venue matches, and whether reading goes on behind it.
    const std::string text = prefs_with(
        "<cpu_usage_limit>60</cpu_usage_limit>\n<disk_interval>5</disk_interval>\n"
        "<venue name=\"work\">\n<cpu_usage_limit>20</cpu_usage_limit>\n</venue>\n"
        "<venue name=\"home\">\n<cpu_usage_limit>30</cpu_usage_limit>\n</venue>\n"
        "<max_cpus>3</max_cpus>");
    // With "home" the disk interval is back at its default of 60 although the top level gave 5,
    // and max_cpus stays 0 because the 3 comes after the venue. With no match both venues are
    // skipped and all top-level values apply.
    const struct {
        const char* venue;
        bool found;
        double limit;
        double disk_interval;
        int max_cpus;
    } cases[] = {
        // the chosen venue replaces the top level, and ends the reading
        {"home", true, 30, 60, 0},
        {"work", true, 20, 60, 0},
        {"", false, 60, 5, 3},
        {"school", false, 60, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.venue);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found;
        ASSERT_EQ(0, parse_prefs(text, p, c.venue, found, mask));
        EXPECT_EQ(c.found, found);
        EXPECT_DOUBLE_EQ(c.limit, p.cpu_usage_limit);
        EXPECT_DOUBLE_EQ(c.disk_interval, p.disk_interval);
        EXPECT_EQ(c.max_cpus, p.max_cpus);
        // The mask starts afresh with the chosen venue too: the flag from the top-level disk
        // interval is set only when no venue was used.
        EXPECT_EQ(c.found, !mask.disk_interval);
    }
}

// Seconds since the epoch of a local time on the Monday 2026-12-21.
double monday_at(int hour, int minute) {
    struct tm tm = {};
    // A struct tm counts years from 1900 and months from 0, so 11 is December.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 21;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Lets mktime work out whether daylight saving time applies in the local zone.
    tm.tm_isdst = -1;
    return (double)mktime(&tm);
}

TEST(GlobalPrefs, WeekdayWindows) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    // Monday gets computing hours only, and day 3 gets just the end of a network window. Days are
    // numbered from Sunday as 0, as in struct tm.
    ASSERT_EQ(0, parse_prefs(prefs_with("<net_start_hour>2</net_start_hour>"
                                        "<day_prefs><day_of_week>1</day_of_week>"
                                        "<start_hour>8</start_hour><end_hour>17</end_hour>"
                                        "</day_prefs>"
                                        "<day_prefs><day_of_week>3</day_of_week>"
                                        "<net_end_hour>5</net_end_hour></day_prefs>"),
                             p, "", found, mask));
    EXPECT_TRUE(p.cpu_times.week.days[1].present);
    EXPECT_DOUBLE_EQ(8, p.cpu_times.week.days[1].start_hour);
    EXPECT_DOUBLE_EQ(17, p.cpu_times.week.days[1].end_hour);
    // An entry adds a window only for the kind of hours it contains, so the computing hours of
    // Monday leave the network side without one.
    EXPECT_FALSE(p.net_times.week.days[1].present);
    EXPECT_TRUE(p.net_times.week.days[3].present);
    // An hour that is missing from the entry reads as 0, which makes this window run from 0 to 5.
    EXPECT_DOUBLE_EQ(0, p.net_times.week.days[3].start_hour);
    EXPECT_DOUBLE_EQ(5, p.net_times.week.days[3].end_hour);
    EXPECT_DOUBLE_EQ(2, p.net_times.start_hour);  // the everyday window is apart

    EXPECT_TRUE(p.cpu_times.suspended(monday_at(7, 30)));
    // The end hour still belongs to the window: 17:00 is allowed and 17:30 is not.
    EXPECT_FALSE(p.cpu_times.suspended(monday_at(17, 0)));
    EXPECT_FALSE(p.cpu_times.suspended(monday_at(12, 0)));
    EXPECT_TRUE(p.cpu_times.suspended(monday_at(17, 30)));
    EXPECT_FALSE(p.cpu_times.suspended(monday_at(17, 0) + 86400));  // Tuesday: no window
}

TEST(GlobalPrefs, BadDayEntriesAreDroppedAndLogged) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    // Started before the parse so that the message about the unknown tag is captured and not
    // printed.
    testing::internal::CaptureStderr();
    // The first entry names day 7, outside 0 to 6, and is dropped as a whole. The second contains
    // an unknown element, which costs only that element: its day and end hour are kept.
    ASSERT_EQ(0, parse_prefs(prefs_with("<day_prefs><day_of_week>7</day_of_week><start_hour>8"
                                        "</start_hour></day_prefs>"
                                        "<day_prefs><day_of_week>2</day_of_week><colour>red"
                                        "</colour><end_hour>9</end_hour></day_prefs>"
                                        "<cpu_usage_limit>33</cpu_usage_limit>"),
                             p, "", found, mask));
    std::string log = testing::internal::GetCapturedStderr();
    // Looks at the whole week, so a window stored under a wrong day is found as well; the day
    // number is added to the failure message.
    for (int d = 0; d < 7; d++) EXPECT_EQ(d == 2, p.cpu_times.week.days[d].present) << d;
    EXPECT_DOUBLE_EQ(0, p.cpu_times.week.days[2].start_hour);
    EXPECT_DOUBLE_EQ(9, p.cpu_times.week.days[2].end_hour);
    // The element after both entries is read, so neither of them ends the parse or leaves it out
    // of step.
    EXPECT_DOUBLE_EQ(33, p.cpu_usage_limit);
    EXPECT_TRUE(
        contains(log, "Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n"))
        << log;
}

TEST(GlobalPrefs, TruncatedInput) {
    // The input stops at different depths: after a complete element, inside a day entry, inside
    // the venue that is asked for, and in the middle of a value.
    const char* const texts[] = {
        "<global_preferences><cpu_usage_limit>50</cpu_usage_limit>",
        "<global_preferences><day_prefs><day_of_week>1</day_of_week>",
        "<global_preferences><venue name=\"home\"><cpu_usage_limit>5</cpu_usage_limit>",
        "<global_preferences><cpu_usage_limit>5",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found;
        // An end of input before the closing tag has to be reported at each depth, even if usable
        // values were read before it.
        EXPECT_EQ(ERR_XML_PARSE, parse_prefs(t, p, "home", found, mask));
    }
}

TEST(TimeSpan, SuspendedAndMode) {
    // A span whose start is later than its end runs over midnight, so 22 to 6 allows 23 and 3 but
    // not 12. The start hour is allowed in both forms. The end hour is allowed in a span within
    // one day, as 17 is for 8 to 17, but not in one over midnight, where 6 is already suspended.
    // Equal hours set no limit, and 24 to 0 suspends at the hour tested.
    const struct {
        double start, end, hour;
        bool suspended;
    } cases[] = {
        {22, 6, 23, false},   {22, 6, 3, false},  {22, 6, 6, true},   {22, 6, 12, true},
        {22, 6, 22, false},   {8, 17, 7.5, true}, {8, 17, 17, false}, {8, 17, 8, false},
        {8, 17, 17.01, true}, {5, 5, 3, false},   {0, 24, 3, false},  {24, 0, 3, true},
    };
    for (const auto& c : cases) {
        TIME_SPAN s;
        s.start_hour = c.start;
        s.end_hour = c.end;
        EXPECT_EQ(c.suspended, s.suspended(c.hour)) << c.start << "-" << c.end << " at " << c.hour;
    }
    // The two special pairs and equal hours are not windows. 24 to 0 has to be told apart from a
    // span over midnight such as 22 to 6, although its start is later than its end too.
    const struct {
        double start, end;
        int mode;
    } modes[] = {{3, 3, SPAN_MODE_ALWAYS},
                 {0, 24, SPAN_MODE_ALWAYS},
                 {24, 0, SPAN_MODE_NEVER},
                 {8, 17, SPAN_MODE_WINDOW},
                 {22, 6, SPAN_MODE_WINDOW}};
    for (const auto& m : modes) {
        TIME_SPAN s;
        s.start_hour = m.start;
        s.end_hour = m.end;
        EXPECT_EQ(m.mode, s.mode()) << m.start << "-" << m.end;
    }
}

TEST(WeekPrefs, SetAndUnsetIgnoreDaysOutsideTheWeek) {
    WEEK_PREFS w;
    w.clear();
    // The days run from 0 to 6, so 7 is the first number past the array. This call and the next
    // two must change nothing, least of all memory beside it.
    w.set(7, 1, 2);
    w.set(-1, 1, 2);
    w.unset(9);
    for (int d = 0; d < 7; d++) EXPECT_FALSE(w.days[d].present);
    TIME_SPAN s;
    s.start_hour = 3;
    s.end_hour = 4;
    // This overload takes both hours from a span and marks the day as present.
    w.set(0, &s);
    EXPECT_TRUE(w.days[0].present);
    EXPECT_DOUBLE_EQ(4, w.days[0].end_hour);
    w.unset(0);
    EXPECT_FALSE(w.days[0].present);
}

TEST(GlobalPrefsMask, SetAllAndSimplePrefs) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.set_all();
    EXPECT_TRUE(m.are_prefs_set());
    // This flag stays clear after set_all, so a mask filled that way is not completely set.
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.work_buf_min_days);
    // Cleared first, so that the following checks depend on single flags.
    m.clear();
    // Enough to count as a preference that is set, but not as a simple one; the network start hour
    // below counts as both.
    m.disk_interval = true;
    EXPECT_TRUE(m.are_prefs_set());
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.net_start_hour = true;
    EXPECT_TRUE(m.are_simple_prefs_set());
}

TEST(GlobalPrefs, WriteAndReadBack) {
    GLOBAL_PREFS p;
    strcpy(p.source_project, "http://p.example.org/");
    p.mod_time = 1766000000;
    p.cpu_usage_limit = 42;
    p.max_bytes_sec_up = 1000;
    p.max_cpus = 4;
    p.ram_max_used_busy_frac = 0.3;
    p.leave_apps_in_memory = true;
    p.cpu_times.start_hour = 9;
    // Hours are written with two decimals, so these values come back unchanged.
    p.cpu_times.week.set(5, 1.25, 2.5);
    // The same day as the computing window above, to see both windows go into one day entry; day 0
    // below has network hours alone.
    p.net_times.week.set(5, 3, 4);
    p.net_times.week.set(0, 0, 24);
    std::string text = write_record([&](MIOFILE& out) { p.write(out); });
    // Position 0 ties the match to the beginning of the text, so nothing may come before the root
    // tag.
    EXPECT_EQ(0u, text.find("<global_preferences>\n   <source_project>http://p.example.org/"
                            "</source_project>\n   <mod_time>1766000000.000000</mod_time>\n"));
    // The fraction 0.3 is written as a percentage with six decimals, and reading divides it by 100
    // again.
    EXPECT_TRUE(contains(text, "   <ram_max_used_busy_pct>30.000000</ram_max_used_busy_pct>\n"));
    // The entry for day 0 goes straight from the day number to the network hours, because that day
    // has no computing window.
    EXPECT_TRUE(contains(text,
                         "   <network_wifi_only>0</network_wifi_only>\n"
                         "   <max_cpus>4</max_cpus>\n   <day_prefs>\n"
                         "      <day_of_week>0</day_of_week>\n"
                         "      <net_start_hour>0.00</net_start_hour>\n"));
    EXPECT_TRUE(contains(text,
                         "      <day_of_week>5</day_of_week>\n"
                         "      <start_hour>1.25</start_hour>\n"
                         "      <end_hour>2.50</end_hour>\n"
                         "      <net_start_hour>3.00</net_start_hour>\n"
                         "      <net_end_hour>4.00</net_end_hour>\n   </day_prefs>\n"
                         "</global_preferences>\n"));

    GLOBAL_PREFS back;
    GLOBAL_PREFS_MASK mask;
    bool found;
    ASSERT_EQ(0, parse_prefs(text, back, "", found, mask));
    EXPECT_STREQ(p.source_project, back.source_project);
    EXPECT_DOUBLE_EQ(42, back.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(1000, back.max_bytes_sec_up);
    EXPECT_EQ(4, back.max_cpus);
    EXPECT_DOUBLE_EQ(0.3, back.ram_max_used_busy_frac);
    EXPECT_TRUE(back.leave_apps_in_memory);
    // Never assigned in this test: a new object starts with true, whereas a parse that does not
    // find the element gives false. It comes back true only because the writer puts out every such
    // boolean.
    EXPECT_TRUE(back.confirm_before_connecting);
    EXPECT_FALSE(back.network_wifi_only);
    EXPECT_DOUBLE_EQ(9, back.cpu_times.start_hour);
    EXPECT_DOUBLE_EQ(2.5, back.cpu_times.week.days[5].end_hour);
    EXPECT_TRUE(back.net_times.week.days[0].present);
    EXPECT_FALSE(back.cpu_times.week.days[0].present);
    // Writing the parsed copy again must give the same text, which also covers written fields that
    // are not compared one by one above.
    EXPECT_EQ(text, write_record([&](MIOFILE& out) { back.write(out); }));
}

TEST(GlobalPrefs, WriteSubset) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // With an empty mask nothing is written, not even the root element.
    EXPECT_EQ("", write_record([&](MIOFILE& out) { p.write_subset(out, mask); }));
    mask.cpu_usage_limit = true;
    mask.max_cpus = true;
    mask.vm_max_used_frac = true;
    mask.run_on_batteries = true;
    p.max_cpus = 2;
    // No flag in the mask stands for the weekday windows; this one is expected in the output
    // although only other preferences are selected.
    p.cpu_times.week.set(2, 8, 9);
    // The order is that of the writer, not the order in which the flags were set. The fraction
    // 0.75 appears as 75 percent, and values without a flag are left out.
    EXPECT_EQ(
        "<global_preferences>\n"
        "   <run_on_batteries>0</run_on_batteries>\n"
        "   <max_cpus>2</max_cpus>\n"
        "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
        "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
        "   <day_prefs>\n"
        "      <day_of_week>2</day_of_week>\n"
        "      <start_hour>8.00</start_hour>\n"
        "      <end_hour>9.00</end_hour>\n"
        "   </day_prefs>\n"
        "</global_preferences>\n",
        write_record([&](MIOFILE& out) { p.write_subset(out, mask); }));
}

TEST(GlobalPrefs, ParseFile) {
    // Has to be a writable array, since mkdtemp replaces the six X characters in place.
    char dir[] = "/tmp/prefs_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/global_prefs.xml";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(
        "<?xml version=\"1.0\"?>\n<global_preferences>\n<cpu_usage_limit>65</cpu_usage_limit>\n"
        "<venue name=\"home\">\n<cpu_usage_limit>15</cpu_usage_limit>\n</venue>\n"
        "</global_preferences>\n",
        f);
    // Closing flushes the text to the file, which must happen before the parser opens it by name.
    fclose(f);
    GLOBAL_PREFS p;
    bool found;
    EXPECT_EQ(0, p.parse_file(path.c_str(), "", found));
    EXPECT_DOUBLE_EQ(65, p.cpu_usage_limit);
    // The same object is parsed into again, so the 65 from the first call must give way to the 15
    // of the venue.
    EXPECT_EQ(0, p.parse_file(path.c_str(), "home", found));
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(15, p.cpu_usage_limit);
    // Removing the file makes the next parse fail on opening, and it also empties the directory,
    // which rmdir requires.
    unlink(path.c_str());
    EXPECT_EQ(ERR_FOPEN, p.parse_file(path.c_str(), "", found));
    rmdir(dir);
}

}  // namespace
