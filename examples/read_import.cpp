// Reads a table made by the engine's shell:
//
//   dorvdb create FOLDER/Cities --field id:autoinc --field name:string:40
//       --field country:string:2 --field people:integer --index :id:p
//       --index 'ByCountry:country;name'     (one command line)
//   dorvdb import FOLDER/Cities cities.csv
//   read_import FOLDER COUNTRY
//
// It opens the table read-only, walks the cities of one country in name order through the
// ByCountry index, and prints them with their population.
#include <dorv/dorv.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int status = 0;
  dorv::StartComponents();
  try {
    dorv::TDorvDatabase db(nullptr);  // bound to the default session
    db.SetDatabaseName("Import");
    db.SetDirectory(argv[1]);
    dorv::TDorvTable t(nullptr);
    t.SetDatabaseName("Import");
    t.SetTableName("Cities");
    t.SetReadOnly(true);
    t.SetIndexName("ByCountry");
    t.Open();
    // Both ends of the range on the first index field only: every name of that country.
    t.KeyFieldCount = 1;
    t.SetRange({argv[2]}, {argv[2]});
    long total = 0;
    for (t.First(); !t.Eof(); t.Next()) {
      std::printf("%s %d\n", t.FieldByName("name").AsString().c_str(), t.FieldByName("people").AsInteger());
      total += t.FieldByName("people").AsInteger();
    }
    std::printf("%d cities, %ld people\n", t.RecordCount(), total);
    t.Close();
  } catch (const dorv::EDorvEngineError& e) {
    std::fprintf(stderr, "%s (code %u)\n", e.what(), unsigned(e.ErrorCode));
    status = 1;
  }
  dorv::StopComponents();
  dorv::StopEngine();
  return status;
}
