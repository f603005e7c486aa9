export function App() {
  return (
    <div className="stage">
      <div className="window">
        <div className="titlebar" data-kavelo-drag-region>
          <span className="dots" aria-hidden="true"><i /><i /><i /></span>
          <span className="title">Kavelo</span>
        </div>
      </div>
    </div>
  );
}
