#include "core/numbering_plan.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kelvaron::core {
namespace {

struct CountryCode {
  std::string_view code;             ///< 1 to 3 digits.
  std::string_view national_prefix;  ///< What carriers drop after the code; empty where nothing is dropped.
  /// Where the prefix also begins national numbers, the one length that they all have: only a number one prefix
  /// longer is read without it.
  size_t national_length = 0;
};

// The country codes of ITU-T E.164, and the codes of its international services, with the national prefix of each
// country whose carriers drop it after the code. The codes are prefix-free, so the first one that begins a number is
// its code.
//
// Where the facts stop: the plans are taken as they stood at the start of 2025, and a prefix is listed only where no
// national number of that country begins with it, so that leaving it out can only ever turn a misspelt number into
// the one it rings. The exceptions are numbers that no one dials from abroad, the domestic access codes that begin
// with 00 (Japan, Korea, India, Indonesia, Thailand, Bulgaria, Uruguay), and Rwanda's fixed lines in 06, which read
// without the 0 as no number at all. NANP's 1 and the Marshall Islands' 1 begin no number there, nor Turkmenistan's 8,
// nor Lithuania's 0, its prefix since 2025 in place of 8. A country is left without one where its leading 0 is part of
// the number (Italy, San Marino and the Vatican, which dial within Italy's plan; Côte d'Ivoire, Benin and Congo, whose
// numbers begin with it), where it has no trunk prefix (Spain, Portugal, Greece, Poland, the Nordic plans but
// Sweden's and Finland's, Tajikistan, Uzbekistan, and most small plans), and where its trunk prefix 8 also begins
// numbers of many lengths (Belarus). Russia and Kazakhstan share +7, whose numbers all have ten digits after the code
// and may begin with 8 (+7 812 is St Petersburg): there an 8 is left out only from a number of eleven digits. Plans we
// could not vouch for (Gabon, Samoa, Curaçao) are left without one too, so that no number there is read as another; a
// deny there holds for the number as it is written and dialled.
constexpr auto country_codes = std::to_array<CountryCode>({
    {"1", "1"},    // North American Numbering Plan
    {"20", "0"},   // Egypt
    {"211", "0"},  // South Sudan
    {"212", "0"},  // Morocco
    {"213", "0"},  // Algeria
    {"216", ""},   // Tunisia
    {"218", "0"},  // Libya
    {"220", ""},   // Gambia
    {"221", ""},   // Senegal
    {"222", ""},   // Mauritania
    {"223", ""},   // Mali
    {"224", ""},   // Guinea
    {"225", ""},   // Côte d'Ivoire
    {"226", ""},   // Burkina Faso
    {"227", ""},   // Niger
    {"228", ""},   // Togo
    {"229", ""},   // Benin
    {"230", ""},   // Mauritius
    {"231", "0"},  // Liberia
    {"232", "0"},  // Sierra Leone
    {"233", "0"},  // Ghana
    {"234", "0"},  // Nigeria
    {"235", ""},   // Chad
    {"236", ""},   // Central African Republic
    {"237", ""},   // Cameroon
    {"238", ""},   // Cape Verde
    {"239", ""},   // São Tomé and Príncipe
    {"240", ""},   // Equatorial Guinea
    {"241", ""},   // Gabon
    {"242", ""},   // Congo
    {"243", "0"},  // Democratic Republic of the Congo
    {"244", ""},   // Angola
    {"245", ""},   // Guinea-Bissau
    {"246", ""},   // Diego Garcia
    {"247", ""},   // Ascension
    {"248", ""},   // Seychelles
    {"249", "0"},  // Sudan
    {"250", "0"},  // Rwanda
    {"251", "0"},  // Ethiopia
    {"252", "0"},  // Somalia
    {"253", ""},   // Djibouti
    {"254", "0"},  // Kenya
    {"255", "0"},  // Tanzania
    {"256", "0"},  // Uganda
    {"257", ""},   // Burundi
    {"258", ""},   // Mozambique
    {"260", "0"},  // Zambia
    {"261", "0"},  // Madagascar
    {"262", "0"},  // Réunion, Mayotte
    {"263", "0"},  // Zimbabwe
    {"264", "0"},  // Namibia
    {"265", "0"},  // Malawi
    {"266", ""},   // Lesotho
    {"267", ""},   // Botswana
    {"268", ""},   // Eswatini
    {"269", ""},   // Comoros
    {"27", "0"},   // South Africa
    {"290", ""},   // Saint Helena, Tristan da Cunha
    {"291", "0"},  // Eritrea
    {"297", ""},   // Aruba
    {"298", ""},   // Faroe Islands
    {"299", ""},   // Greenland
    {"30", ""},    // Greece
    {"31", "0"},   // Netherlands
    {"32", "0"},   // Belgium
    {"33", "0"},   // France
    {"34", ""},    // Spain
    {"350", ""},   // Gibraltar
    {"351", ""},   // Portugal
    {"352", ""},   // Luxembourg
    {"353", "0"},  // Ireland
    {"354", ""},   // Iceland
    {"355", "0"},  // Albania
    {"356", ""},   // Malta
    {"357", ""},   // Cyprus
    {"358", "0"},  // Finland
    {"359", "0"},  // Bulgaria
    {"36", "06"},  // Hungary
    {"370", "0"},  // Lithuania
    {"371", ""},   // Latvia
    {"372", ""},   // Estonia
    {"373", "0"},  // Moldova
    {"374", "0"},  // Armenia
    {"375", ""},   // Belarus
    {"376", ""},   // Andorra
    {"377", "0"},  // Monaco
    {"378", ""},   // San Marino
    {"379", ""},   // Vatican
    {"380", "0"},  // Ukraine
    {"381", "0"},  // Serbia
    {"382", "0"},  // Montenegro
    {"383", "0"},  // Kosovo
    {"385", "0"},  // Croatia
    {"386", "0"},  // Slovenia
    {"387", "0"},  // Bosnia and Herzegovina
    {"389", "0"},  // North Macedonia
    {"39", ""},    // Italy, the Vatican
    {"40", "0"},   // Romania
    {"41", "0"},   // Switzerland
    {"420", ""},   // Czechia
    {"421", "0"},  // Slovakia
    {"423", "0"},  // Liechtenstein
    {"43", "0"},   // Austria
    {"44", "0"},   // United Kingdom
    {"45", ""},    // Denmark
    {"46", "0"},   // Sweden
    {"47", ""},    // Norway
    {"48", ""},    // Poland
    {"49", "0"},   // Germany
    {"500", ""},   // Falkland Islands
    {"501", ""},   // Belize
    {"502", ""},   // Guatemala
    {"503", ""},   // El Salvador
    {"504", ""},   // Honduras
    {"505", ""},   // Nicaragua
    {"506", ""},   // Costa Rica
    {"507", ""},   // Panama
    {"508", "0"},  // Saint Pierre and Miquelon
    {"509", ""},   // Haiti
    {"51", "0"},   // Peru
    {"52", ""},    // Mexico
    {"53", "0"},   // Cuba
    {"54", "0"},   // Argentina
    {"55", "0"},   // Brazil
    {"56", ""},    // Chile
    {"57", "0"},   // Colombia
    {"58", "0"},   // Venezuela
    {"590", "0"},  // Guadeloupe, Saint Martin, Saint Barthélemy
    {"591", "0"},  // Bolivia
    {"592", ""},   // Guyana
    {"593", "0"},  // Ecuador
    {"594", "0"},  // French Guiana
    {"595", "0"},  // Paraguay
    {"596", "0"},  // Martinique
    {"597", ""},   // Suriname
    {"598", "0"},  // Uruguay
    {"599", ""},   // Curaçao, Caribbean Netherlands
    {"60", "0"},   // Malaysia
    {"61", "0"},   // Australia
    {"62", "0"},   // Indonesia
    {"63", "0"},   // Philippines
    {"64", "0"},   // New Zealand
    {"65", ""},    // Singapore
    {"66", "0"},   // Thailand
    {"670", ""},   // Timor-Leste
    {"672", ""},   // Norfolk Island, Australian Antarctic Territory
    {"673", ""},   // Brunei
    {"674", ""},   // Nauru
    {"675", ""},   // Papua New Guinea
    {"676", ""},   // Tonga
    {"677", ""},   // Solomon Islands
    {"678", ""},   // Vanuatu
    {"679", ""},   // Fiji
    {"680", ""},   // Palau
    {"681", ""},   // Wallis and Futuna
    {"682", ""},   // Cook Islands
    {"683", ""},   // Niue
    {"685", ""},   // Samoa
    {"686", "0"},  // Kiribati
    {"687", ""},   // New Caledonia
    {"688", ""},   // Tuvalu
    {"689", ""},   // French Polynesia
    {"690", ""},   // Tokelau
    {"691", ""},   // Micronesia
    {"692", "1"},  // Marshall Islands
    // Russia, Kazakhstan: ten digits after the code.
    {"7", "8", 10},
    {"800", ""},   // International Freephone
    {"808", ""},   // International Shared Cost
    {"81", "0"},   // Japan
    {"82", "0"},   // South Korea
    {"84", "0"},   // Vietnam
    {"850", "0"},  // North Korea
    {"852", ""},   // Hong Kong
    {"853", ""},   // Macao
    {"855", "0"},  // Cambodia
    {"856", "0"},  // Laos
    {"86", "0"},   // China
    {"870", ""},   // Inmarsat
    {"878", ""},   // Universal Personal Telecommunications
    {"880", "0"},  // Bangladesh
    {"881", ""},   // Global Mobile Satellite System
    {"882", ""},   // International Networks
    {"883", ""},   // International Networks
    {"886", "0"},  // Taiwan
    {"888", ""},   // Telecommunications for Disaster Relief
    {"90", "0"},   // Turkey
    {"91", "0"},   // India
    {"92", "0"},   // Pakistan
    {"93", "0"},   // Afghanistan
    {"94", "0"},   // Sri Lanka
    {"95", "0"},   // Myanmar
    {"960", ""},   // Maldives
    {"961", "0"},  // Lebanon
    {"962", "0"},  // Jordan
    {"963", "0"},  // Syria
    {"964", "0"},  // Iraq
    {"965", ""},   // Kuwait
    {"966", "0"},  // Saudi Arabia
    {"967", "0"},  // Yemen
    {"968", ""},   // Oman
    {"970", "0"},  // Palestine
    {"971", "0"},  // United Arab Emirates
    {"972", "0"},  // Israel
    {"973", ""},   // Bahrain
    {"974", ""},   // Qatar
    {"975", ""},   // Bhutan
    {"976", "0"},  // Mongolia
    {"977", "0"},  // Nepal
    {"979", ""},   // International Premium Rate Service
    {"98", "0"},   // Iran
    {"991", ""},   // International Telecommunications Public Correspondence Service
    {"992", ""},   // Tajikistan
    {"993", "8"},  // Turkmenistan
    {"994", "0"},  // Azerbaijan
    {"995", "0"},  // Georgia
    {"996", "0"},  // Kyrgyzstan
    {"998", ""},   // Uzbekistan
});

// Sorted, no code begins the next one, and so none begins another.
consteval bool is_sorted_and_prefix_free() {
  return std::ranges::adjacent_find(country_codes, [](const CountryCode& a, const CountryCode& b) {
           return a.code >= b.code || b.code.starts_with(a.code);
         }) == country_codes.end();
}
static_assert(is_sorted_and_prefix_free(), "a country code may not begin another");

}  // namespace

std::string carrier_reading(std::string_view number) {
  if (!number.starts_with('+') || !base::is_all_digits(number.substr(1))) return std::string(number);
  const std::string_view digits = number.substr(1);
  const auto country =
      std::ranges::find_if(country_codes, [&](const CountryCode& country) { return digits.starts_with(country.code); });
  if (country == country_codes.end() || country->national_prefix.empty()) return std::string(number);
  const std::string_view rest = digits.substr(country->code.size());
  if (!rest.starts_with(country->national_prefix)) return std::string(number);
  const std::string_view national = rest.substr(country->national_prefix.size());
  if (country->national_length != 0 && national.size() != country->national_length) return std::string(number);
  return "+" + std::string(country->code) + std::string(national);
}

}  // namespace kelvaron::core
