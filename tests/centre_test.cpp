// What the centre's ingest sends PostgreSQL as text: its array literals and
// COPY rows carry any site's names and event details unchanged, and the
// built-in schema reads as its numbered steps.
#include "agent/postgres.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(CentreTexts, ArraysAndCopyRowsCarryAnyText)
{
    struct Case {
        std::vector<std::string> items;
        const char* array;
    };
    const Case cases[] = {
        {{}, "{}"},
        {{"site-1", "a b"}, R"({"site-1","a b"})"},
        {{R"(say "hi")", R"(C:\x)", "NULL", ""}, R"({"say \"hi\"","C:\\x","NULL",""})"},
    };
    for (const Case& c : cases) EXPECT_EQ(agent::pg::array_literal(c.items), c.array);

    std::string row;
    agent::pg::append_copy_text(row, "a\tb\nc\\d\re");
    EXPECT_EQ(row, R"(a\tb\nc\\d\re)");
}

TEST(CentreTexts, MessagesNeverShowTheDatabasesPassword)
{
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://qm:s3cret@127.0.0.1:5432/qm", "postgresql://qm:...@127.0.0.1:5432/qm"},
        {"postgresql:///qm?host=/run/pg&password=s3cret&sslmode=off", "postgresql:///qm?host=/run/pg&password=...&sslmode=off"},
        {"postgresql://qm@db/qm?password=s3cret", "postgresql://qm@db/qm?password=..."},
        {"postgresql:///qm?host=/run/pg", "postgresql:///qm?host=/run/pg"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::pg::without_password(c.url), c.shown);
}

TEST(CentreSchema, BuiltInStepsAreNumberedInOrder)
{
    const std::vector<agent::pg::SchemaStep> steps = agent::pg::schema_steps(agent::pg::kCentreSchema);
    ASSERT_GE(steps.size(), 2u);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].version, static_cast<int>(i) + 1);
    EXPECT_NE(steps[0].sql.find("PARTITION BY RANGE (time)"), std::string::npos);
    EXPECT_EQ(steps[0].sql.find("-- step 2"), std::string::npos);  // each step its own text

    EXPECT_THROW(agent::pg::schema_steps("\n-- step 1\nA;\n-- step 3\nB;\n"), std::logic_error);
    EXPECT_THROW(agent::pg::schema_steps("CREATE TABLE t(a int);"), std::logic_error);
}

}  // namespace
