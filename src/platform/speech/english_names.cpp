/*
 * Holds a fixed table of English proper nouns and hands out a read-only view of it. The entries
 * are lower case and in alphabetical order, and they mix given names, places, peoples, languages
 * and holidays. Some have two words ("new york") and one has three ("salt lake city"), so a lookup
 * that compares single words misses them. The table is built at compile time and never changes, so
 * it can be read from several threads without a lock. The array's size is written out: an entry
 * too many does not compile, but one too few leaves an empty string at the end, so change the
 * count together with the list.
 */
#include "platform/speech/spoken_format.h"

#include <array>

namespace mv::linux_platform {
namespace {

// Every entry is a word (or words) of the en-us dictionary that its language model knows, so
// the recognizer can hear it; the recognizer's tests check that against the installed model.
constexpr std::array<std::string_view, 457> kProperNouns = {
    "aaron", "abigail", "adam", "afghanistan", "africa", "african", "ahmed", "alabama", "alan",
    "alaska", "albania", "albert", "alex", "alexander", "alfie", "algeria", "ali", "alice",
    "amanda", "amelia", "america", "american", "amsterdam", "amy", "ana", "andrew", "angela", "ann",
    "anna", "anne", "antarctica", "anthony", "arabic", "archie", "argentina", "arizona", "arkansas",
    "armenia", "arthur", "asia", "asian", "athens", "atlanta", "australia", "australian", "austria",
    "ava", "baltimore", "bangkok", "bangladesh", "barbara", "barcelona", "beijing", "belgium",
    "ben", "benjamin", "berlin", "betty", "birmingham", "bolivia", "boston", "brazil", "brazilian",
    "brian", "british", "brooklyn", "bruce", "brussels", "budapest", "buenos aires", "bulgaria",
    "cairo", "california", "cambodia", "cambridge", "cameroon", "canada", "canadian", "carl",
    "carlos", "caroline", "catherine", "charles", "charlie", "charlotte", "chen", "chicago",
    "chile", "chinese", "chloe", "chris", "christina", "christine", "christmas", "christopher",
    "claire", "claude", "colombia", "colorado", "connecticut", "costa rica", "croatia", "cuba",
    "cyprus", "dallas", "daniel", "danish", "david", "deborah", "delaware", "delhi", "denmark",
    "dennis", "denver", "detroit", "diana", "diane", "donald", "dorothy", "douglas", "dublin",
    "dutch", "easter", "ecuador", "edinburgh", "edward", "egypt", "elena", "elizabeth", "ella",
    "emily", "emma", "england", "english", "eric", "estonia", "ethan", "ethiopia", "europe",
    "european", "evan", "evelyn", "fatima", "finland", "finnish", "florida", "france", "frances",
    "fred", "freddie", "french", "fritz", "geneva", "george", "georgia", "gerald", "german",
    "germany", "ghana", "giovanni", "glasgow", "gloria", "gordon", "greece", "greek", "gregory",
    "guatemala", "haiti", "hamburg", "hannah", "hans", "harold", "harper", "harry", "hawaii",
    "helen", "henry", "hindi", "hiroshi", "hollywood", "hong kong", "houston", "howard", "hungary",
    "iceland", "idaho", "illinois", "india", "indian", "indiana", "indonesia", "iowa", "iran",
    "iraq", "ireland", "irish", "isabella", "isla", "israel", "istanbul", "italian", "italy",
    "ivan", "jacob", "jacques", "jamaica", "james", "jane", "janet", "japan", "japanese", "jason",
    "jean", "jeffrey", "jennifer", "jeremy", "jerusalem", "jessica", "joan", "joe", "john",
    "jonathan", "jordan", "jose", "joseph", "joshua", "juan", "judith", "julia", "julie", "justin",
    "kansas", "karen", "kate", "katherine", "kathleen", "keith", "kelly", "kenneth", "kentucky",
    "kenya", "kevin", "klaus", "korea", "korean", "kuwait", "las vegas", "latvia", "laura",
    "lauren", "lebanon", "leo", "liam", "libya", "linda", "lisa", "lisbon", "lithuania",
    "liverpool", "logan", "london", "los angeles", "louis", "louise", "louisiana", "luca", "lucas",
    "lucy", "luis", "luxembourg", "madrid", "maine", "malaysia", "manchester", "manhattan", "marco",
    "margaret", "maria", "marie", "martha", "martin", "mary", "maryland", "massachusetts",
    "matthew", "megan", "melbourne", "melissa", "mexican", "mexico", "mia", "miami", "michael",
    "michelle", "michigan", "miguel", "milan", "minnesota", "mississippi", "missouri", "mohammed",
    "mongolia", "montana", "montreal", "morocco", "moscow", "mumbai", "munich", "nairobi", "nancy",
    "nathan", "nebraska", "nepal", "netherlands", "nevada", "new delhi", "new jersey", "new mexico",
    "new orleans", "new york", "new zealand", "nicholas", "nicole", "nigeria", "noah",
    "north carolina", "north dakota", "north korea", "norway", "norwegian", "ohio", "oklahoma",
    "olga", "oliver", "olivia", "omar", "oregon", "oscar", "oslo", "ottawa", "oxford", "pablo",
    "pakistan", "pamela", "panama", "paris", "patricia", "patrick", "paul", "pedro", "pennsylvania",
    "peru", "peter", "philadelphia", "philip", "philippines", "pierre", "poland", "portugal",
    "portuguese", "prague", "puerto rico", "rachel", "raj", "ralph", "rebecca", "rhode island",
    "richard", "robert", "roger", "romania", "rome", "ronald", "russia", "russian", "ruth", "ryan",
    "salt lake city", "samuel", "san diego", "san francisco", "sandra", "sarah", "saudi arabia",
    "scotland", "scott", "scottish", "seattle", "serbia", "shanghai", "sharon", "simon",
    "singapore", "slovakia", "slovenia", "sofia", "somalia", "sophia", "sophie", "south africa",
    "south carolina", "south dakota", "south korea", "spain", "spanish", "sri lanka", "stephen",
    "steven", "stockholm", "sudan", "susan", "sweden", "swedish", "switzerland", "sydney", "syria",
    "taiwan", "tennessee", "texas", "thailand", "theo", "thomas", "timothy", "tokyo", "tom", "tony",
    "toronto", "tunisia", "turkish", "uganda", "ukraine", "united kingdom", "united states",
    "uruguay", "utah", "vancouver", "venezuela", "venice", "vermont", "victoria", "vienna",
    "vietnam", "virginia", "wales", "walter", "warsaw", "washington", "wei", "welsh",
    "west virginia", "william", "wisconsin", "wyoming", "yemen", "zimbabwe", "zoe", "zurich",
};

}  // namespace

// Returns a view of the table itself, with no copy made. The array and the string literals it
// refers to have static storage, so the span and the views in it stay valid for as long as the
// program runs, and a caller may keep them. The spelling is exactly that of the table, so text
// with capitals must be lowered before it is compared: "Paris" does not equal "paris".
std::span<const std::string_view> englishProperNouns() { return kProperNouns; }

}  // namespace mv::linux_platform
